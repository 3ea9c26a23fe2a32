// COPCGroupSchema and COPCItemSchema: the host classes "dagroup" (an OPC
// group of a client) and "daitem" (an item of a group): constructor
// signatures, properties, methods, and the creation and destruction of
// their engine objects (CGroup, CItem). Host thread.
#pragma once

#include <string>

#include "opcda_client.h"
#include "opcda_group.h"
#include "qelobjsys.h"
#include "request.h"

class COPCGroupSchema : public qelobjsys::SchemaDefinition, public CKvConversions {
 public:
  COPCGroupSchema();

  bool acceptsParent(RYClass* parent) override;
  bool acceptsChild(RYClass* child) override;
  void destroyObject(RYInterface* object) override;
  const char* getDescription() override { return "DAGROUP class."; }
  RYInterface* createObject(RYInterface* parent, int nargs, const vkArray_tag* const* args) override;

  void registerProperties();
  void registerMethods();

  // A new group below the client, entered in its group map and attached
  // (with the name when given).
  RYInterface* createGroup(RYInterface* clientObject, COpcda* client, const std::string* name);

  // The engine object behind a group handle (null for anything else).
  static CGroup* groupOf(RYInterface* object);
};

class COPCItemSchema : public qelobjsys::SchemaDefinition, public CKvConversions {
 public:
  COPCItemSchema();

  bool acceptsParent(RYClass* parent) override;
  bool acceptsChild(RYClass*) override { return false; }
  void destroyObject(RYInterface* object) override;
  const char* getDescription() override { return "DAITEM class."; }
  RYInterface* createObject(RYInterface* parent, int nargs, const vkArray_tag* const* args) override;

  void registerProperties();
  void registerMethods();

  // A new item below the group, entered in its item map, with "ItemID",
  // "DataType" and "Active" set (no server request).
  RYInterface* createItem(RYInterface* groupObject, CGroup* group, const std::string& itemId, VARTYPE dataType,
                          bool active);

  static CItem* itemOf(RYInterface* object);
};
