/*
 * Keeps the table that pairs each group's name with its function; main runs the groups picked
 * there in table order.
 */
#include "e2e_benchmarks.h"

namespace e2e {

const std::vector<Group>& Groups()
{
    static const std::vector<Group> groups{{"queued", Queued},       {"queued-latency", QueuedLatency},
                                           {"sockets", Sockets},     {"log", Log},
                                           {"broadcast", Broadcast}, {"startup", Startup}, {"resident", Resident}};
    return groups;
}

}  // namespace e2e
