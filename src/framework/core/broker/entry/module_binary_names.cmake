# The names that the checks of the module's binary expect, shared by
# check_exports.cmake (libbroker.so) and check_dll.cmake (broker.dll).

# The ten exports, and nothing else.
set(broker_expected_exports
    Plugin_Interface_CallFunc
    Plugin_Interface_GetModuleID
    Plugin_Interface_GetModuleVersion
    Plugin_Interface_Initialize
    Plugin_Interface_OnNotify
    Plugin_Interface_PostInitialize
    Plugin_Interface_PreUninitialize
    Plugin_Interface_QueryInterface
    Plugin_Interface_Release
    Plugin_Interface_Uninitialize)

# The nine message functions that the module uses, all imported from the
# message library.
set(broker_required_imports
    KIVO_Msg_CreateDataHandle
    KIVO_Msg_DestroyDataHandle
    KIVO_Msg_ShareDataHandle
    KIVO_Msg_PutInt32
    KIVO_Msg_PutUInt32
    KIVO_Msg_PutWString
    KIVO_Msg_PutData
    KIVO_Msg_GetUInt32At
    KIVO_Msg_GetSizeOf)
