#include "core/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/buffer.hpp>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// Written by the handler, so plain lock-free atomics and descriptors only.
std::atomic<int> pipeWriter{-1};
std::atomic<pid_t> corePid{0};

// A child forked without exec gets the dispositions of a plain process:
// through the pipe it would stop the core, and under ThreadSanitizer, which
// holds signals back in the child of a threaded process, it would never see
// the signal at all.
void PlainDispositionsInChild()
{
    if (pipeWriter.load() == -1)
        return;
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    for (int signal : kStopSignals)
        sigaction(signal, &plain, nullptr);
}

// A child made without fork (a raw clone) may still inherit the handler; it
// ends as a plain process would.
void OnStopSignal(int signal)
{
    if (getpid() != corePid.load()) {
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        sigaction(signal, &plain, nullptr);
        raise(signal);  // delivered once the handler returns
        return;
    }
    const int savedErrno = errno;
    NoteStopSignal(signal);
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int writer = pipeWriter.load();
    if (writer != -1 && write(writer, &byte, 1) < 0) {
        // A full pipe already holds a wake-up for the I/O thread.
    }
    errno = savedErrno;
}

int MakeSignalPipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    pipeWriter.store(ends[1]);
    return ends[0];
}

}  // namespace

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> onStop)
    : pipeReader_(io), onStop_(std::move(onStop))
{
    const int reader = MakeSignalPipe();
    if (reader != -1)
        pipeReader_.assign(reader);
    corePid.store(getpid());
    static const bool childHandlerRegistered = pthread_atfork(nullptr, nullptr, PlainDispositionsInChild) == 0;
    (void)childHandlerRegistered;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kStopSignals[i], &action, &previous_[i]);
    // A mask inherited from the parent would keep the signals from the
    // core and from what its plugins start: the mask of a plain process.
    const sigset_t stop = StopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    // Only the first signal counts: the handler starts no new wait.
    pipeReader_.async_read_some(boost::asio::buffer(&byte_, 1),
                                [this](const boost::system::error_code& error, std::size_t) {
                                    if (!error)
                                        onStop_();
                                });
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 3; ++i)
        sigaction(kStopSignals[i], &previous_[i], nullptr);
    const int writer = pipeWriter.exchange(-1);
    if (writer != -1)
        close(writer);
}
