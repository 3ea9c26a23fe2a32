// Replays the fuzz corpus through every target in the ordinary build: the
// seed corpus (the codec fixtures and the node-opcua structure bodies, as
// make_seed_corpus.py lays them out for each target) and the inputs kept in
// corpus/<target>/ (findings of earlier runs, and one real message of every
// service type in corpus/read_message). A target aborts on any inconsistency it sees; the sanitizers of the
// test build catch the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "vectors.h"

namespace
{

bool IsMessageName(const std::string& name)
{
    auto endsWith = [&](const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith("Request") || endsWith("Response") || name == "ServiceFault";
}

// The known type of that name, or NULL.
const OpcUa_EncodeableType* KnownType(const std::string& name)
{
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        if (name == (*t)->TypeName) return *t;
    }
    return nullptr;
}

// The known type of that name when it is a message type (request, response,
// ServiceFault), else NULL.
const OpcUa_EncodeableType* MessageType(const std::string& name)
{
    return IsMessageName(name) ? KnownType(name) : nullptr;
}

// A type's binary encoding id as a namespace-0 NodeId.
codec::Bytes EncodingId(const OpcUa_EncodeableType* type)
{
    OpcUa_UInt32 id = type->BinaryEncodingTypeId;
    if (id <= 0xFFFF) return {0x01, 0x00, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
    return {0x02, 0x00, 0x00, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

std::vector<codec::Bytes> ReadFolder(const std::filesystem::path& dir)
{
    std::vector<codec::Bytes> files;
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& file : std::filesystem::directory_iterator(dir))
    {
        std::ifstream f(file.path(), std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return files;
}

// The kept inputs of a target: its own folder; roundtrip also replays the
// kept messages of read_message as its kind 0 (message). Keep in step with
// make_seed_corpus.py.
std::vector<codec::Bytes> KeptSeedsFor(const std::string& target)
{
    const std::filesystem::path kept = std::filesystem::path(FUZZ_CORPUS_DIR);
    std::vector<codec::Bytes> inputs = ReadFolder(kept / target);
    if (target == "roundtrip")
    {
        for (codec::Bytes& message : ReadFolder(kept / "read_message"))
        {
            message.insert(message.begin(), 0);
            inputs.push_back(std::move(message));
        }
    }
    return inputs;
}

// How the seed corpus feeds a fixture to a target, or false when the
// fixture's kind is not one the target reads. Keep in step with
// make_seed_corpus.py.
bool SeedFor(const std::string& target, const codec::Vector& v, codec::Bytes* out)
{
    codec::Bytes body = codec::FromHex(v.hex);
    std::string kind = v.kind;
    static const char* roundtripKinds[] = {"message", "variant", "datavalue", "diagnosticinfo"};
    out->clear();
    if (target == "encodeable_object")
    {
        // A structure body with its type's data type id in front.
        const OpcUa_EncodeableType* type =
            kind.rfind("structure:", 0) == 0 ? KnownType(kind.substr(10)) : nullptr;
        if (type == nullptr) return false;
        for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<std::uint8_t>(type->TypeId >> shift));
        out->insert(out->end(), body.begin(), body.end());
        return true;
    }
    if (kind.rfind("structure:", 0) == 0)
    {
        // A body of a message type becomes a message: its binary encoding
        // id in front. Other structure bodies have no reader of their own.
        const OpcUa_EncodeableType* type = MessageType(kind.substr(10));
        if (type == nullptr || (target != "read_message" && target != "roundtrip")) return false;
        const codec::Bytes id = EncodingId(type);
        body.insert(body.begin(), id.begin(), id.end());
        kind = "message";
    }
    if (target == "roundtrip")
    {
        for (int i = 0; i < 4; ++i)
        {
            if (kind == roundtripKinds[i]) out->push_back(static_cast<std::uint8_t>(i));
        }
        if (out->empty()) return false;
    }
    else if (target == "stream_readers")
    {
        out->push_back(0);
    }
    else if (target == "read_message" && kind != "message")
    {
        return false;
    }
    out->insert(out->end(), body.begin(), body.end());
    return true;
}

TEST(FuzzCorpus, EveryTargetReplaysItsCorpus)
{
    const std::filesystem::path kept = std::filesystem::path(FUZZ_CORPUS_DIR);
    for (const fuzz::Entry* t = fuzz::Targets(); t->name != nullptr; ++t)
    {
        SCOPED_TRACE(t->name);
        int inputs = 0;
        for (const codec::Vector& v : codec::Vectors())
        {
            codec::Bytes in;
            if (!SeedFor(t->name, v, &in)) continue;
            t->run(in.data(), in.size());
            // Every prefix as well: the cheapest of mutations.
            for (size_t n = 0; n < in.size(); n += 1 + in.size() / 64)
            {
                t->run(in.data(), n);
            }
            ++inputs;
        }
        for (const codec::Bytes& in : KeptSeedsFor(t->name))
        {
            t->run(in.data(), in.size());
            ++inputs;
        }
        EXPECT_GT(inputs, 0);
    }
}

// The ReadMessage target reads with the stack's whole type table: its kept
// seeds hold one real message of every request, response and ServiceFault
// type, and each decodes completely through a context over OpcUa_KnownTypes,
// as the target's is.
TEST(FuzzCorpus, ReadMessageSeedsHoldEveryServiceMessageAndEachDecodes)
{
    std::set<std::string> seeded;
    codec::Context ctx;
    for (const codec::Bytes& in : KeptSeedsFor("read_message"))
    {
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        OpcUa_UInt32 consumed = 0;
        EXPECT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) {
            return d->ReadMessage(d, &type, &message);
        }, &consumed));
        EXPECT_EQ(in.size(), consumed);
        if (type != nullptr) seeded.insert(type->TypeName);
        OpcUa_EncodeableObject_Delete(type, &message);
    }
    size_t messageTypes = 0;
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        if (!IsMessageName((*t)->TypeName)) continue;
        ++messageTypes;
        EXPECT_TRUE(seeded.count((*t)->TypeName)) << (*t)->TypeName << " has no seed";
    }
    EXPECT_GE(messageTypes, 75u);
}

} // namespace
