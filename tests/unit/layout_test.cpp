// The interface records' layout is pinned by static asserts in the header;
// this checks the values the core relies on at run time.
#include <gtest/gtest.h>

#include "dvrcore/plugin.h"

TEST(PluginInterface, SourceIndexTakesBits16To27)
{
    EXPECT_EQ(DVR_SOURCE_INDEX(kCoreSourceId), 0u);
    EXPECT_EQ(DVR_SOURCE_INDEX(0x470000u), 0x47u);
    EXPECT_EQ(DVR_SOURCE_INDEX(0x0FFF0000u), 0xFFFu);
    EXPECT_EQ(DVR_SOURCE_INDEX(0xF0FF0000u), 0xFFu);
}
