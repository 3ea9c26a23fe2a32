// Lifetime: tells engine code that runs a user's callback on the host thread
// whether the object it works for still exists once the callback returns.
//
// A Start or Stop callback runs inside the operation that raised it (stop,
// the disconnect clean-up, a group's destruction) and may do anything a user
// may do, "reset" included, which destroys every client with its groups and
// items at once. The operation watches each object it still needs before
// the callback and touches none whose watch has ended afterwards.
//
// Host thread only: the objects are created and destroyed there.
#pragma once

#include <memory>

class Lifetime {
 public:
  class Watch {
   public:
    // True once the watched object has been destroyed.
    [[nodiscard]] bool ended() const { return token_.expired(); }

   private:
    friend class Lifetime;
    explicit Watch(const std::shared_ptr<const char>& token) : token_(token) {}
    std::weak_ptr<const char> token_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // A watch that ends when this Lifetime (a member of the watched object) is
  // destroyed.
  [[nodiscard]] Watch watch() const { return Watch(token_); }

 private:
  std::shared_ptr<const char> token_ = std::make_shared<const char>('\0');
};
