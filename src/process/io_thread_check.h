// The check that an operation runs on the thread its contract names, for
// state that has no lock because only the I/O thread touches it.
#pragma once

#include <cassert>

#include <boost/asio/io_context.hpp>

// Debug builds only: asserts that the calling thread is running `io` (inside
// run, run_for or poll), which in the core is the I/O thread and in a test
// that drives the service itself is the test's thread. Release builds test
// nothing, so that the check costs a hot path nothing.
inline void AssertOnIoThread(boost::asio::io_context& io)
{
    assert(io.get_executor().running_in_this_thread());
    static_cast<void>(io);
}
