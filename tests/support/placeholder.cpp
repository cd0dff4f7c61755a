// Placeholder until the test machinery lands.
namespace dvrtest { int placeholder = 0; }
