// The memory limit as the machine's RAM and kernel architecture give it,
// with both system calls replaced.
#include <gtest/gtest.h>

#include <cstring>

#include "core/memory_limit.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// What the fake system calls report.
struct FakeSystem {
    unsigned long totalram = 0;
    unsigned int memUnit = 1;
    const char* machine = "x86_64";
    bool sysinfoFails = false;
    bool unameFails = false;
} fake;

int FakeSysinfo(struct sysinfo* info)
{
    if (fake.sysinfoFails)
        return -1;
    info->totalram = fake.totalram;
    info->mem_unit = fake.memUnit;
    return 0;
}

int FakeUname(struct utsname* name)
{
    if (fake.unameFails)
        return -1;
    std::strncpy(name->machine, fake.machine, sizeof name->machine - 1);
    return 0;
}

// RAM given the way the kernel gives it on big machines: in pages, so that
// the 32-bit fields of the i386 build hold it only when multiplied in 64 bits.
uint32_t LimitFor(uint64_t ramBytes, const char* machine)
{
    fake = FakeSystem{};
    fake.memUnit = 4096;
    fake.totalram = static_cast<unsigned long>(ramBytes / fake.memUnit);
    fake.machine = machine;
    return QueryMemoryLimit({FakeSysinfo, FakeUname});
}

}  // namespace

TEST(MemoryLimit, FollowsRamAndMachine)
{
    struct Case {
        uint64_t ram;
        const char* machine;
        uint64_t limit;
    } cases[] = {
        {1 * kGiB, "x86_64", 1 * kGiB},
        {1 * kGiB, "i686", 1 * kGiB},
        {2 * kGiB, "x86_64", 2 * kGiB},
        {2 * kGiB + 512 * kMiB, "x86_64", 2 * kGiB},
        {3 * kGiB, "x86_64", 2 * kGiB},
        {3 * kGiB + 4096, "x86_64", 3 * kGiB},
        {8 * kGiB, "x86_64", 3 * kGiB},
        {8 * kGiB, "i686", 2 * kGiB},
        {8 * kGiB, "x86_64 ", 2 * kGiB},  // exactly "x86_64", nothing else
        {8 * kGiB, "x86", 2 * kGiB},
        {64 * kGiB, "x86_64", 3 * kGiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LimitFor(c.ram, c.machine), c.limit) << c.ram / kMiB << " MiB on " << c.machine;
}

TEST(MemoryLimit, ByteUnitsCountLikePages)
{
    fake = FakeSystem{};
    fake.totalram = 1ul << 30;
    EXPECT_EQ(QueryMemoryLimit({FakeSysinfo, FakeUname}), 1 * kGiB);
}

TEST(MemoryLimit, FailedCallsGiveTwoGiB)
{
    fake = FakeSystem{};
    fake.totalram = 1ul << 30;
    fake.sysinfoFails = true;
    EXPECT_EQ(QueryMemoryLimit({FakeSysinfo, FakeUname}), 2 * kGiB);
    fake.sysinfoFails = false;
    fake.unameFails = true;
    EXPECT_EQ(QueryMemoryLimit({FakeSysinfo, FakeUname}), 2 * kGiB);
}

TEST(MemoryLimit, NoReportedRamGivesTwoGiB)
{
    EXPECT_EQ(LimitFor(0, "x86_64"), 2 * kGiB);
}
