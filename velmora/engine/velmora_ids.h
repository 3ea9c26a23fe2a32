// The host error identifiers and fixed message texts of the OPC DA plug-in,
// one named constant each. Raise sites use these names; identifiers built
// from an operation's family ("opc:read" + ":servererror") and texts that
// carry server or user text are formed where they are raised.
#pragma once

namespace velmora_ids {

// The host's own refusal of a read-only property, which the checks of the
// properties that are read-only while their group logs give themselves.
inline constexpr const char* kPropertyReadOnly = "Korvane:property:readOnly";

// Each identifier has three colon-separated fields: a prefix, an operation family and a condition
// word. The characters of all three, letter case included, make up the identifier, so code that
// matches one by text must use the exact string given here.
inline constexpr const char* kAddGroupInvalidArg = "opc:addgroup:invalidarg";
// The addgroup family has four conditions: invalidarg, invalidgrouptype, nodatacallback and
// servererror; additem below has only invalidarg and servererror.
inline constexpr const char* kAddGroupInvalidGroupType = "opc:addgroup:invalidgrouptype";
inline constexpr const char* kAddGroupNoDataCallback = "opc:addgroup:nodatacallback";
inline constexpr const char* kAddGroupServerError = "opc:addgroup:servererror";
inline constexpr const char* kAddItemInvalidArg = "opc:additem:invalidarg";
inline constexpr const char* kAddItemServerError = "opc:additem:servererror";
// Three families deal with public groups. addpublicgroup, makepublic and removepublicgroup all
// have notsupported and servererror. addpublicgroup and makepublic add disconnected, and
// addpublicgroup and removepublicgroup keep serverexception as a condition separate from
// servererror.
inline constexpr const char* kAddPublicGroupDisconnected = "opc:addpublicgroup:disconnected";
inline constexpr const char* kAddPublicGroupNotSupported = "opc:addpublicgroup:notsupported";
inline constexpr const char* kAddPublicGroupServerError = "opc:addpublicgroup:servererror";
inline constexpr const char* kAddPublicGroupServerException = "opc:addpublicgroup:serverexception";
// conversion and fileconversion share the condition word failed, so only the family field tells
// these two identifiers apart.
inline constexpr const char* kConversionFailed = "opc:conversion:failed";
inline constexpr const char* kFileConversionFailed = "opc:fileconversion:failed";
// getdata has five conditions, but only arraydatareturned sits here; earlystop, invalidarg,
// invaliddatatype and norecordsavailable follow further down, so a search by family must cover
// both places.
inline constexpr const char* kGetDataArrayDataReturned = "opc:getdata:arraydatareturned";
// cancelasync has internalerror and nomemory, a pair that recurs in many families below, plus
// invalidarg; it has no servererror condition.
inline constexpr const char* kCancelAsyncInternalError = "opc:cancelasync:internalerror";
inline constexpr const char* kCancelAsyncInvalidArg = "opc:cancelasync:invalidarg";
inline constexpr const char* kCancelAsyncNoMemory = "opc:cancelasync:nomemory";
// clonegroup has invalidarg and servererror, the same two conditions as additem.
inline constexpr const char* kCloneGroupInvalidArg = "opc:clonegroup:invalidarg";
inline constexpr const char* kCloneGroupServerError = "opc:clonegroup:servererror";
// These two use opcda as the prefix; with kPropertyReadOnly they are the only identifiers here
// that do not begin with opc followed by a colon, so a test for that prefix misses them.
inline constexpr const char* kDaConnectServerError = "opcda:connect:servererror";
inline constexpr const char* kDaConnectShutdown = "opcda:connect:shutdown";
// disconnect has five conditions: failed, internalerror, nomemory, server and serverexception; a
// match on the leading text server would also hit serverexception, so compare whole condition
// words.
inline constexpr const char* kDisconnectFailed = "opc:disconnect:failed";
inline constexpr const char* kDisconnectInternalError = "opc:disconnect:internalerror";
inline constexpr const char* kDisconnectNoMemory = "opc:disconnect:nomemory";
inline constexpr const char* kDisconnectServer = "opc:disconnect:server";
inline constexpr const char* kDisconnectServerException = "opc:disconnect:serverexception";
// eventlog is both the family and the start of the condition eventlogmaxexceeded, which is why
// EventLog appears twice in the constant name.
inline constexpr const char* kEventLogEventLogMaxExceeded = "opc:eventlog:eventlogmaxexceeded";
// function has 24 conditions, as many as getnamespace, listed in alphabetical order of the
// condition word through kFunctionValueCount.
inline constexpr const char* kFunctionActiveArg = "opc:function:activearg";
inline constexpr const char* kFunctionActiveInvalid = "opc:function:activeinvalid";
inline constexpr const char* kFunctionAddFailed = "opc:function:addfailed";
inline constexpr const char* kFunctionClsidError = "opc:function:clsiderror";
inline constexpr const char* kFunctionComplex = "opc:function:complex";
inline constexpr const char* kFunctionCtrlC = "opc:function:ctrlc";
// For active and datatype the conditions come as an arg and an invalid pair; groupname and itemid
// have only the arg form.
inline constexpr const char* kFunctionDataTypeArg = "opc:function:datatypearg";
inline constexpr const char* kFunctionDataTypeInvalid = "opc:function:datatypeinvalid";
inline constexpr const char* kFunctionDataTypeMismatch = "opc:function:datatypemismatch";
inline constexpr const char* kFunctionEmptyItemId = "opc:function:emptyitemid";
inline constexpr const char* kFunctionGroupCreation = "opc:function:groupcreation";
inline constexpr const char* kFunctionGroupNameArg = "opc:function:groupnamearg";
inline constexpr const char* kFunctionInternalError = "opc:function:internalerror";
inline constexpr const char* kFunctionInvalidArg = "opc:function:invalidarg";
inline constexpr const char* kFunctionInvalidClient = "opc:function:invalidclient";
inline constexpr const char* kFunctionInvalidGroup = "opc:function:invalidgroup";
inline constexpr const char* kFunctionItemCreation = "opc:function:itemcreation";
inline constexpr const char* kFunctionItemIdArg = "opc:function:itemidarg";
inline constexpr const char* kFunctionNoMemory = "opc:function:nomemory";
// server, serveritf and serverstatus are three separate conditions; server is also the leading
// text of the other two, so a prefix match cannot pick it out.
inline constexpr const char* kFunctionServer = "opc:function:server";
inline constexpr const char* kFunctionServerItf = "opc:function:serveritf";
inline constexpr const char* kFunctionServerStatus = "opc:function:serverstatus";
inline constexpr const char* kFunctionTimeout = "opc:function:timeout";
inline constexpr const char* kFunctionValueCount = "opc:function:valuecount";
// These four, with kGetDataArrayDataReturned, are the whole getdata family.
inline constexpr const char* kGetDataEarlyStop = "opc:getdata:earlystop";
inline constexpr const char* kGetDataInvalidArg = "opc:getdata:invalidarg";
inline constexpr const char* kGetDataInvalidDataType = "opc:getdata:invaliddatatype";
inline constexpr const char* kGetDataNoRecordsAvailable = "opc:getdata:norecordsavailable";
// getnamespace has 24 conditions. Many of its condition words put an upper-case letter at the
// second word (accessrightsInvalid, datatypeRetrieval, startitemidNotFound), while others such as
// depthlimit, failed and invalidinputargs are all lower case; each string is kept exactly as
// written.
inline constexpr const char* kGetNamespaceAccessrightsInvalid = "opc:getnamespace:accessrightsInvalid";
inline constexpr const char* kGetNamespaceAccessrightsRetrieval = "opc:getnamespace:accessrightsRetrieval";
inline constexpr const char* kGetNamespaceAccessrightsString = "opc:getnamespace:accessrightsString";
inline constexpr const char* kGetNamespaceDatatypeInvalid = "opc:getnamespace:datatypeInvalid";
inline constexpr const char* kGetNamespaceDatatypeRetrieval = "opc:getnamespace:datatypeRetrieval";
inline constexpr const char* kGetNamespaceDatatypeString = "opc:getnamespace:datatypeString";
inline constexpr const char* kGetNamespaceDepthInvalid = "opc:getnamespace:depthInvalid";
inline constexpr const char* kGetNamespaceDepthLimit = "opc:getnamespace:depthlimit";
inline constexpr const char* kGetNamespaceDepthScalar = "opc:getnamespace:depthScalar";
inline constexpr const char* kGetNamespaceFailed = "opc:getnamespace:failed";
// Option words take one or more of these endings: Invalid (accessrights, datatype, depth,
// propertyname), Retrieval (accessrights, datatype, filter, startitemid) and String (accessrights,
// datatype, filter, propertyname, startitemid); propname, not propertyname, carries the Retrieval
// ending.
inline constexpr const char* kGetNamespaceFilterRetrieval = "opc:getnamespace:filterRetrieval";
inline constexpr const char* kGetNamespaceFilterString = "opc:getnamespace:filterString";
inline constexpr const char* kGetNamespaceInternalError = "opc:getnamespace:internalerror";
inline constexpr const char* kGetNamespaceInvalidInputArgs = "opc:getnamespace:invalidinputargs";
inline constexpr const char* kGetNamespaceNoMemory = "opc:getnamespace:nomemory";
inline constexpr const char* kGetNamespacePropertynameInvalid = "opc:getnamespace:propertynameInvalid";
inline constexpr const char* kGetNamespacePropertynameString = "opc:getnamespace:propertynameString";
inline constexpr const char* kGetNamespacePropnameRetrieval = "opc:getnamespace:propnameRetrieval";
// servererror and serverexception are separate conditions here, as they are in addpublicgroup and
// removepublicgroup.
inline constexpr const char* kGetNamespaceServerError = "opc:getnamespace:servererror";
inline constexpr const char* kGetNamespaceServerException = "opc:getnamespace:serverexception";
// startitemid has four endings: NotFound, NotSupported, Retrieval and String.
inline constexpr const char* kGetNamespaceStartitemidNotFound = "opc:getnamespace:startitemidNotFound";
inline constexpr const char* kGetNamespaceStartitemidNotSupported = "opc:getnamespace:startitemidNotSupported";
inline constexpr const char* kGetNamespaceStartitemidRetrieval = "opc:getnamespace:startitemidRetrieval";
inline constexpr const char* kGetNamespaceStartitemidString = "opc:getnamespace:startitemidString";
// getserverscanrate has internalerror, nomemory and servererror; of the seven setserver families
// below, four have the same three conditions plus at most one more.
inline constexpr const char* kGetServerScanRateInternalError = "opc:getserverscanrate:internalerror";
inline constexpr const char* kGetServerScanRateNoMemory = "opc:getserverscanrate:nomemory";
inline constexpr const char* kGetServerScanRateServerError = "opc:getserverscanrate:servererror";
// host and install are single-condition families, as are conversion, fileconversion, eventlog,
// logfilename, logging, shutdown, stop and velmora.
inline constexpr const char* kHostConnected = "opc:host:connected";
inline constexpr const char* kInstallNotRegistered = "opc:install:notregistered";
// The family is logfilename and the condition invalid; logging at the next line is a different
// family with the condition diskwritefailed.
inline constexpr const char* kLogFileNameInvalid = "opc:logfilename:invalid";
inline constexpr const char* kLoggingDiskWriteFailed = "opc:logging:diskwritefailed";
inline constexpr const char* kMakePublicAlreadyPublic = "opc:makepublic:alreadypublic";
inline constexpr const char* kMakePublicDisconnected = "opc:makepublic:disconnected";
inline constexpr const char* kMakePublicNotSupported = "opc:makepublic:notsupported";
inline constexpr const char* kMakePublicServerError = "opc:makepublic:servererror";
// Here opcda is the family field after the opc prefix, unlike the two opcda:connect identifiers,
// where it is the prefix.
inline constexpr const char* kOpcDaCreationError = "opc:opcda:creationerror";
// invalidinputtype also appears in the opcserverinfo family, so the family field is needed to tell
// the two apart.
inline constexpr const char* kOpcDaInvalidInputType = "opc:opcda:invalidinputtype";
// opcread has seven conditions, from fileerror to recnotfound; three of them begin with invalid
// (invaliddates, invaliditemids, invalidrecords).
inline constexpr const char* kOpcReadFileError = "opc:opcread:fileerror";
inline constexpr const char* kOpcReadFirstIgnored = "opc:opcread:firstignored";
inline constexpr const char* kOpcReadInvalidDates = "opc:opcread:invaliddates";
inline constexpr const char* kOpcReadInvalidItemIds = "opc:opcread:invaliditemids";
inline constexpr const char* kOpcReadInvalidRecords = "opc:opcread:invalidrecords";
inline constexpr const char* kOpcReadLineInvalid = "opc:opcread:lineinvalid";
inline constexpr const char* kOpcReadRecNotFound = "opc:opcread:recnotfound";
// opcserverinfo has five conditions: internalerror, invalidhost, invalidinputtype, nomemory and
// servererror.
inline constexpr const char* kOpcServerInfoInternalError = "opc:opcserverinfo:internalerror";
inline constexpr const char* kOpcServerInfoInvalidHost = "opc:opcserverinfo:invalidhost";
inline constexpr const char* kOpcServerInfoInvalidInputType = "opc:opcserverinfo:invalidinputtype";
inline constexpr const char* kOpcServerInfoNoMemory = "opc:opcserverinfo:nomemory";
inline constexpr const char* kOpcServerInfoServerError = "opc:opcserverinfo:servererror";
// peekdata has two conditions, invalidarg and recinsufficient.
inline constexpr const char* kPeekDataInvalidArg = "opc:peekdata:invalidarg";
inline constexpr const char* kPeekDataRecInsufficient = "opc:peekdata:recinsufficient";
// read has only emptyvalue and failed as constants here.
inline constexpr const char* kReadEmptyValue = "opc:read:emptyvalue";
inline constexpr const char* kReadFailed = "opc:read:failed";
// removepublicgroup has invalidarg, notsupported, servererror and serverexception, but no
// disconnected condition, unlike addpublicgroup and makepublic.
inline constexpr const char* kRemovePublicGroupInvalidArg = "opc:removepublicgroup:invalidarg";
inline constexpr const char* kRemovePublicGroupNotSupported = "opc:removepublicgroup:notsupported";
inline constexpr const char* kRemovePublicGroupServerError = "opc:removepublicgroup:servererror";
inline constexpr const char* kRemovePublicGroupServerException = "opc:removepublicgroup:serverexception";
// The constant names keep Remover as the strings spell it; removerservergroup has three conditions
// and removerserveritem has internalerror and nomemory only.
inline constexpr const char* kRemoverServerGroupForcedRemoveGroup = "opc:removerservergroup:forcedremovegroup";
inline constexpr const char* kRemoverServerGroupInternalError = "opc:removerservergroup:internalerror";
inline constexpr const char* kRemoverServerGroupNoMemory = "opc:removerservergroup:nomemory";
inline constexpr const char* kRemoverServerItemInternalError = "opc:removerserveritem:internalerror";
inline constexpr const char* kRemoverServerItemNoMemory = "opc:removerserveritem:nomemory";
// reset has busy, exceptionerror and unhandlederror, and no internalerror or nomemory condition.
inline constexpr const char* kResetBusy = "opc:reset:busy";
inline constexpr const char* kResetExceptionError = "opc:reset:exceptionerror";
inline constexpr const char* kResetUnhandledError = "opc:reset:unhandlederror";
// serveritempropids and serveritemprops share the leading text serveritemprop, so a family compare
// must use the whole field. Both have internalerror, invalidarg and nomemory, and they differ in
// servererror versus undefinedpropids.
inline constexpr const char* kServerItemPropIdsInternalError = "opc:serveritempropids:internalerror";
inline constexpr const char* kServerItemPropIdsInvalidArg = "opc:serveritempropids:invalidarg";
inline constexpr const char* kServerItemPropIdsNoMemory = "opc:serveritempropids:nomemory";
inline constexpr const char* kServerItemPropIdsServerError = "opc:serveritempropids:servererror";
inline constexpr const char* kServerItemPropsInternalError = "opc:serveritemprops:internalerror";
inline constexpr const char* kServerItemPropsInvalidArg = "opc:serveritemprops:invalidarg";
inline constexpr const char* kServerItemPropsNoMemory = "opc:serveritemprops:nomemory";
inline constexpr const char* kServerItemPropsUndefinedPropIds = "opc:serveritemprops:undefinedpropids";
// Every setserver family and setsubscription below has internalerror and nomemory;
// setserverdatatype alone adds typeinvalid.
inline constexpr const char* kSetServerDataTypeInternalError = "opc:setserverdatatype:internalerror";
inline constexpr const char* kSetServerDataTypeNoMemory = "opc:setserverdatatype:nomemory";
inline constexpr const char* kSetServerDataTypeServerError = "opc:setserverdatatype:servererror";
inline constexpr const char* kSetServerDataTypeTypeInvalid = "opc:setserverdatatype:typeinvalid";
// setserverdeadband and setserverupdaterate have only the internalerror and nomemory pair.
inline constexpr const char* kSetServerDeadbandInternalError = "opc:setserverdeadband:internalerror";
inline constexpr const char* kSetServerDeadbandNoMemory = "opc:setserverdeadband:nomemory";
inline constexpr const char* kSetServerGroupActiveInternalError = "opc:setservergroupactive:internalerror";
inline constexpr const char* kSetServerGroupActiveNoMemory = "opc:setservergroupactive:nomemory";
inline constexpr const char* kSetServerGroupActiveServerError = "opc:setservergroupactive:servererror";
inline constexpr const char* kSetServerGroupNameInternalError = "opc:setservergroupname:internalerror";
inline constexpr const char* kSetServerGroupNameNoMemory = "opc:setservergroupname:nomemory";
// publicgroup is a condition of setservergroupname only.
inline constexpr const char* kSetServerGroupNamePublicGroup = "opc:setservergroupname:publicgroup";
inline constexpr const char* kSetServerGroupNameServerError = "opc:setservergroupname:servererror";
inline constexpr const char* kSetServerLocaleIdInternalError = "opc:setserverlocaleid:internalerror";
// invalidarg is the only condition setserverlocaleid has beyond internalerror, nomemory and
// servererror.
inline constexpr const char* kSetServerLocaleIdInvalidArg = "opc:setserverlocaleid:invalidarg";
inline constexpr const char* kSetServerLocaleIdNoMemory = "opc:setserverlocaleid:nomemory";
inline constexpr const char* kSetServerLocaleIdServerError = "opc:setserverlocaleid:servererror";
inline constexpr const char* kSetServerTimeBiasInternalError = "opc:setservertimebias:internalerror";
// setservertimebias has invalidvalue rather than invalidarg, and no servererror.
inline constexpr const char* kSetServerTimeBiasInvalidValue = "opc:setservertimebias:invalidvalue";
inline constexpr const char* kSetServerTimeBiasNoMemory = "opc:setservertimebias:nomemory";
inline constexpr const char* kSetServerUpdateRateInternalError = "opc:setserverupdaterate:internalerror";
inline constexpr const char* kSetServerUpdateRateNoMemory = "opc:setserverupdaterate:nomemory";
inline constexpr const char* kSetSubscriptionInternalError = "opc:setsubscription:internalerror";
inline constexpr const char* kSetSubscriptionNoMemory = "opc:setsubscription:nomemory";
inline constexpr const char* kShutdownFailed = "opc:shutdown:failed";
// start has six conditions, from alreadylogging to subsenabled; stop, next, has closefile only.
inline constexpr const char* kStartAlreadyLogging = "opc:start:alreadylogging";
inline constexpr const char* kStartEmptyGroup = "opc:start:emptygroup";
inline constexpr const char* kStartGroupInactive = "opc:start:groupinactive";
inline constexpr const char* kStartInvalidObj = "opc:start:invalidobj";
inline constexpr const char* kStartOpenFileFailed = "opc:start:openfilefailed";
inline constexpr const char* kStartSubsEnabled = "opc:start:subsenabled";
inline constexpr const char* kStopCloseFile = "opc:stop:closefile";
inline constexpr const char* kVelmoraNoSuchFunction = "opc:velmora:nosuchfunction";

}  // namespace velmora_ids

namespace velmora_texts {

// The texts every posted request shares.
inline constexpr const char* kNoMemory = "Not enough memory to perform operation.";
inline constexpr const char* kNoEvent = "Could not create thread termination event.";
// kTimedOut and kCtrlC each carry a line break followed by one space, so when shown as is, the
// second sentence starts on a new line with a leading space; both second sentences are identical.
inline constexpr const char* kTimedOut =
    "The specified operation timed out.\n Unable to undo the fully or partially completed operation on the OPC "
    "Server.";
// The two literals are joined at compile time into one string; the first piece keeps its trailing
// space before partially.
inline constexpr const char* kCtrlC =
    "The specified operation was aborted because ctrl-c was pressed.\n Unable to undo the fully or partially "
    "completed operation on the OPC Server.";

// The texts are full sentences that mostly end in a period and keep property names in their
// display case, such as AccessRights; the constant names lower-case them, so search by text, not
// by constant name, to find a given wording.
inline constexpr const char* kAccessrightsValueInvalid = "AccessRights value is invalid.";
inline constexpr const char* kAccessrightsValueMust = "AccessRights value must be a string.";
inline constexpr const char* kActiveMustString = "Active must be a string argument.";
// kCatchAll is lower case with no final period, unlike the sentences around it.
inline constexpr const char* kCatchAll = "catch all";
inline constexpr const char* kChangeHostProperty = "Cannot change Host property while connected.";
inline constexpr const char* kComplexNumbersSupported = "Complex numbers not supported.";
// One sentence reports the failure and the next says logging to disk has stopped, so the text also
// tells the user the state after the error.
inline constexpr const char* kDataWrittenLog =
    "Data could not be written to the log file. Logging to disk has stopped.";
// kDatatypeMismatch, kDatatypeMustString and the two DataType value texts differ in case as well
// as wording: Datatype in the first two, DataType in the last two.
inline constexpr const char* kDatatypeMismatch = "Datatype mismatch.";
inline constexpr const char* kDatatypeMustString = "Datatype must be a string argument.";
inline constexpr const char* kDatatypeValueInvalid = "DataType value is invalid.";
inline constexpr const char* kDatatypeValueMust = "DataType value must be a string.";
// Both the dates option and the records option (kRecordsOptionMust) name a two-element bracketed
// form with finite values: [start end] serial date numbers, [first last] numbers.
inline constexpr const char* kDatesOptionMust = "The dates option must be two finite serial date numbers [start end].";
inline constexpr const char* kDepthValueMust = "Depth value must be a numeric.";
// Allows Inf besides positive integers, while kDepthValueMust above only demands a numeric.
inline constexpr const char* kDepthValueMustPositive = "Depth value must be a positive integer, or Inf.";
inline constexpr const char* kErrorConnectingServer = "Error connecting to server.";
// kErrorCreating1 is named after the digit 1 that opens 1 or more in its text.
inline constexpr const char* kErrorCreating1 = "Error creating 1 or more group server items.";
inline constexpr const char* kErrorCreatingClient = "Error creating client object.";
inline constexpr const char* kErrorCreatingGroup = "Error creating group object.";
inline constexpr const char* kErrorCreatingItem = "Error creating item object.";
inline constexpr const char* kErrorObtainingInformation = "Error obtaining information about the OPC Server.";
inline constexpr const char* kErrorOccurredWhile = "Error occurred while disconnecting from server.";
inline constexpr const char* kErrorOccurredWhilst = "Error occurred whilst making the group public.";
inline constexpr const char* kErrorOccurredWhilstCloning = "Error occurred whilst cloning group.";
// Followed by the name of the interface ("IID_IOPCItemMgt").
inline constexpr const char* kErrorWhilstQueryingInterface = "Error occurred whilst querying interface ";
// The full form for one interface: kErrorWhilstQueryingInterface followed by
// IID_IEnumOPCItemAttributes, with no closing period, while kErrorQueryingDataCallback below ends
// with a period.
inline constexpr const char* kErrorOccurredWhilstQuerying =
    "Error occurred whilst querying interface IID_IEnumOPCItemAttributes";
inline constexpr const char* kErrorOccurredWhilstRetrieving =
    "Error occurred whilst retrieving server state information.";
inline constexpr const char* kErrorQueryingServerInterfaces = "Error querying the server interfaces.";
inline constexpr const char* kErrorQueryingDataCallback =
    "Error occurred whilst querying interface IID_IOPCDataCallback.";
inline constexpr const char* kErrorRetrievingAccessrights = "Error retrieving the AccessRights property value.";
inline constexpr const char* kErrorRetrievingDatatype = "Error retrieving the DataType value.";
inline constexpr const char* kErrorRetrievingFilter = "Error retrieving the Filter value.";
inline constexpr const char* kErrorRetrievingNamespace = "Error retrieving namespace.";
inline constexpr const char* kErrorRetrievingProperty = "Error retrieving the property name.";
inline constexpr const char* kErrorRetrievingStartitemid = "Error retrieving the StartItemID value.";
// The three add texts differ only in the object named: group, item or public group.
inline constexpr const char* kFailedAddGroup = "Failed to add group object to server.";
inline constexpr const char* kFailedAddItem = "Failed to add item object to server.";
inline constexpr const char* kFailedAddPublic = "Failed to add public group object to server.";
inline constexpr const char* kFailedChangeServer = "Failed to change the server group name.";
inline constexpr const char* kFailedDisconnectFrom = "Failed to disconnect from server.";
inline constexpr const char* kFailedInitializeCallback = "Failed to initialize callback interface.";
inline constexpr const char* kFailedRetrieveProperty = "Failed to retrieve property information.";
inline constexpr const char* kFailedRetrieveScanrate = "Failed to retrieve Scanrate property for server item.";
inline constexpr const char* kFilterValueMust = "Filter value must be a string.";
inline constexpr const char* kFindRecordFile = "Could not find record in file.";
inline constexpr const char* kFoundInvalidLine = "Found an invalid line.";
inline constexpr const char* kFunctionFound = "Function not found.";
inline constexpr const char* kGroupAlreadyLogging = "Group is already logging.";
inline constexpr const char* kGroupAlreadyPublic = "The group is already a public group.";
inline constexpr const char* kGroupContainsNo = "Group contains no items.";
inline constexpr const char* kGroupHadRemoved = "Group had to be removed from server with FORCE option.";
inline constexpr const char* kGroupInactive = "Group is inactive.";
inline constexpr const char* kGroupLoggingNo = "Group is not logging and no records are available.";
// Reports the invalid group type and in the same text says a private group is created instead.
inline constexpr const char* kGroupTypeSpecified =
    "The group type specified is invalid. A private group will be created.";
inline constexpr const char* kIgnoringSomeLines = "Ignoring some lines.";
inline constexpr const char* kInvalidActiveStatus = "Invalid active status argument.";
inline constexpr const char* kInvalidClientObject = "Invalid client object argument.";
inline constexpr const char* kInvalidDatatype = "Invalid datatype.";
// kInvalidDatatype and kInvalidDatatype2 differ only in the case of the T, as kLogfileOpened and
// kLogfileOpened2 do in the case of the F; each is its own constant so a caller can give exactly
// one wording.
inline constexpr const char* kInvalidDatatype2 = "Invalid DataType.";
inline constexpr const char* kInvalidGroupObject = "Invalid group object argument";
inline constexpr const char* kInvalidInputType = "Invalid input type.";
inline constexpr const char* kInvalidItemObject = "Invalid item object argument.";
inline constexpr const char* kInvalidNumberInput = "Invalid number of input arguments.";
inline constexpr const char* kInvalidPropertyName = "Invalid property name encountered.";
inline constexpr const char* kItemidEmpty = "ItemID is empty.";
inline constexpr const char* kItemidMustString = "ItemID must be a string argument.";
inline constexpr const char* kItemidsOptionMust = "The itemids option must be a text or a cell array of texts.";
inline constexpr const char* kItemsReturnedHad = "Item(s) returned had undefined value, quality and timestamp.";
// 4294967295 is 2^32 - 1, the top of the unsigned 32-bit range of DWORD and LCID values;
// kPropertyIdsMust and kTransactionIdsMust below state the same range, which matches the DWORD
// transaction ids handed out by transactions::next.
inline constexpr const char* kLocaleidMustWhole = "LocaleID must be a whole number from 0 to 4294967295.";
inline constexpr const char* kLogfileClosed = "LogFile could not be closed.";
inline constexpr const char* kLogfileOpened = "LogFile could not be opened.";
inline constexpr const char* kLogfileOpened2 = "Logfile could not be opened.";
inline constexpr const char* kLogfilenamePropertyEmpty = "The LogFileName property cannot be empty.";
// Reports that logging stopped and that GETDATA returned all records that were available, so both
// facts go in one message.
inline constexpr const char* kLoggingTaskStopped = "Logging task stopped. GETDATA returned all available records.";
inline constexpr const char* kNamePropertyPublic = "The name property of a public group cannot be changed.";
// kNoneRequestedPropids and kSomeRequestedPropids split the undefined-PropID case into none
// defined and some not defined.
inline constexpr const char* kNoneRequestedPropids = "None of the requested PropIDs are defined for this item.";
// The text says the oldest events are dropped when the count passes EventLogMax, so it reports a
// loss of data, not a refusal.
inline constexpr const char* kNumberEventsEventlog =
    "Number of events in EventLog exceeds EventLogMax. Discarding oldest events.";
// Two wordings of a record-count rule: at least 1 here, a positive number in
// kNumberRecordsMustPositive.
inline constexpr const char* kNumberRecordsMust = "The number of records must be at least 1.";
inline constexpr const char* kNumberRecordsMustPositive = "The number of records must be a positive number.";
inline constexpr const char* kNumberValuesMust = "The number of values must equal the number of items.";
inline constexpr const char* kObjectDisconnected = "Object is disconnected.";
inline constexpr const char* kOneMoreItems = "One or more items/groups could not be added.";
inline constexpr const char* kOneMoreItemsInvalid =
    "One or more item(s) have invalid Value property. Variant is empty.";
inline constexpr const char* kOneMoreObjects = "One or more objects have been deleted.";
// Tells the user that reset must wait for a running command that is waiting on the server or a log
// file, and can run after that command ends.
inline constexpr const char* kObjectsInUseWait =
    "A command is waiting for the server or a log file; reset can run once it has ended.";
inline constexpr const char* kOpcCoreComponents =
    "OPC Core Components not installed. Install and register the OPC Core Components.";
inline constexpr const char* kOpcServerFound = "OPC Server not found on host.";
inline constexpr const char* kPropertyIdsMust = "Property ids must be whole numbers from 0 to 4294967295.";
inline constexpr const char* kPropertyNameMust = "Property name must be a string.";
// Demands whole numbers only by ruling out decimal places; it names no range.
inline constexpr const char* kPropertyValueMust = "The property value must not contain decimal places.";
inline constexpr const char* kRecordsOptionMust = "The records option must be two finite numbers [first last].";
// Reports a shortfall and says the records that were available are returned, so it reads as a
// warning rather than a failure.
inline constexpr const char* kRequestedNumberRecords =
    "The requested number of records were not available. Returning available records.";
inline constexpr const char* kServerDoesSupport = "This server does not support public groups.";
inline constexpr const char* kServerDosSupport = "Server dos not support partial namespace retrieval.";
inline constexpr const char* kSomeRequestedPropids = "Some of the requested PropIDs are not defined for this item.";
inline constexpr const char* kStartitemidBranchServer = "StartItemID is not a branch in the server namespace.";
inline constexpr const char* kStartitemidValueMust = "StartItemID value must be a string.";
inline constexpr const char* kStringDatatypeEncountered = "String datatype encountered.";
// States that Subscription has been set to on, so the text reports a changed property as well as
// the reason.
inline constexpr const char* kSubscriptionBeenSet = "Subscription has been set to 'on' to enable logging.";
inline constexpr const char* kTransactionIdsMust = "Transaction ids must be whole numbers from 0 to 4294967295.";
inline constexpr const char* kUnableAddPublic = "Unable to add public group while the client is disconnected.";
inline constexpr const char* kUnhandledOpcError = "Unhandled opc error occurred.";
inline constexpr const char* kUnknownDataType = "Unknown data type argument.";
// The two WAIT timeouts differ by when the timeout fell: before the group stopped logging, or
// after it stopped but before the log file was complete.
inline constexpr const char* kWaitReachedIts = "WAIT reached its timeout before Group object stopped logging.";
inline constexpr const char* kWaitLogFileIncomplete =
    "WAIT reached its timeout after Group object stopped logging: the log file is not yet complete.";
// kInvalidInputType and kWrongArgumentType are separate wordings for an argument of the wrong
// kind.
inline constexpr const char* kWrongArgumentType = "Wrong argument type.";

}  // namespace velmora_texts
