// broker.dll as Windows itself reads it: the version resource through the
// version API, the ten exports through GetProcAddress, the message library
// brought in by the loader.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const char* const kExports[] = {
    "Plugin_Interface_Initialize",       "Plugin_Interface_PostInitialize",
    "Plugin_Interface_PreUninitialize",  "Plugin_Interface_Uninitialize",
    "Plugin_Interface_OnNotify",         "Plugin_Interface_QueryInterface",
    "Plugin_Interface_Release",          "Plugin_Interface_GetModuleID",
    "Plugin_Interface_GetModuleVersion", "Plugin_Interface_CallFunc",
};

TEST(BrokerDllTest, VersionResourceReadsTheModuleVersion) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(BROKER_MODULE_PATH, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(BROKER_MODULE_PATH, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 9u);
    EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 1152u);
    EXPECT_EQ(fixed->dwProductVersionMS, (3u << 16) | 9u);
    EXPECT_EQ(fixed->dwProductVersionLS, (0u << 16) | 1152u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    char* text = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::string(text), "3.9.0.1152");
}

TEST(BrokerDllTest, LoaderFindsTheTenExportsByTheirPlainNames) {
    HMODULE module = LoadLibraryA(BROKER_MODULE_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const char* name : kExports) {
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(module, name)), nullptr) << name;
        // Neither the cdecl symbol's underscore nor a stdcall suffix.
        EXPECT_EQ(
            reinterpret_cast<void*>(GetProcAddress(module, ("_" + std::string(name)).c_str())),
            nullptr)
            << name;
    }
    // The loader brought in the message library that the module imports.
    EXPECT_NE(GetModuleHandleA("kivo_msg.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
