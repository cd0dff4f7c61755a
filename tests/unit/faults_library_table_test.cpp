// The library table follows the loader through dlopen and dlclose: the
// libraries a plugin brought in are recorded with it and dropped with it,
// and what is mapped later is recorded under its own name.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "faults/library_table.h"

namespace {

using namespace faults;

uintptr_t EntryAddress(void* handle)
{
    return reinterpret_cast<uintptr_t>(dlsym(handle, "Load"));
}

struct Opened {
    void* plugin = nullptr;
    void* dependency = nullptr;  // a second reference, to find its own Load
    uint16_t library = kNoLibrary;
};

// Opens `pluginPath` as the loader does and records it.
Opened OpenAndRecord(const std::string& pluginPath, const std::string& dependencyPath)
{
    Opened opened;
    const uint16_t reserved = ReservePlugin("needs.so");
    opened.plugin = dlopen(pluginPath.c_str(), RTLD_NOW);
    if (opened.plugin == nullptr)
        return opened;
    opened.library = RecordPlugin(opened.plugin, reserved);
    opened.dependency = dlopen(dependencyPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return opened;
}

TEST(LibraryTable, APluginAndTheLibrariesItBroughtInAreDroppedWithTheirDlclose)
{
    dvrtest::InstallTree tree;
    const std::string dependencyPath = tree.AddPlugin("test_plugin_needed.so", "", "test_plugin_needed");
    const std::string pluginPath = tree.AddPlugin("needs.so", "", "test_plugin_needs");
    RecordLoadedObjects();

    Opened first = OpenAndRecord(pluginPath, dependencyPath);
    ASSERT_NE(first.plugin, nullptr) << dlerror();
    ASSERT_NE(first.dependency, nullptr) << dlerror();
    const uintptr_t pluginCode = EntryAddress(first.plugin), dependencyCode = EntryAddress(first.dependency);
    ASSERT_NE(pluginCode, dependencyCode);
    EXPECT_EQ(FindLibrary(pluginCode), first.library);
    EXPECT_TRUE(IsPlugin(first.library));
    const uint16_t dependency = FindLibrary(dependencyCode);
    EXPECT_STREQ(LibraryName(dependency), "test_plugin_needed.so");
    EXPECT_FALSE(IsPlugin(dependency));

    dlclose(first.dependency);
    dlclose(first.plugin);
    ForgetUnloaded();
    EXPECT_EQ(FindLibrary(pluginCode), kNoLibrary);
    EXPECT_EQ(FindLibrary(dependencyCode), kNoLibrary) << "the dependency's record outlived its library";

    // Mapped anew (as a rule at the same addresses): new records.
    Opened second = OpenAndRecord(pluginPath, dependencyPath);
    ASSERT_NE(second.dependency, nullptr) << dlerror();
    const uint16_t again = FindLibrary(EntryAddress(second.dependency));
    EXPECT_NE(again, kNoLibrary);
    EXPECT_NE(again, dependency);
    EXPECT_STREQ(LibraryName(again), "test_plugin_needed.so");
    uintptr_t offset = 0;
    EXPECT_STREQ(SymbolAt(again, EntryAddress(second.dependency), &offset), "Load");
    dlclose(second.dependency);
    dlclose(second.plugin);
    ForgetUnloaded();
}

}  // namespace
