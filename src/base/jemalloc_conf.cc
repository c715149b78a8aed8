// The allocator's settings, compiled into the programs that link jemalloc.
//
// thp:always asks for transparent huge pages on the allocator's memory (on
// systems whose THP mode is "madvise"; "never" still wins). A daemon started
// under full traffic creates some hundred thousand keys within its first
// second, and on small pages their first touches fault once per 4 KiB: on a
// virtual machine that cost a third of the intake thread's time at start,
// and the socket dropped datagrams meanwhile.
//
// background_thread:true has the allocator's own threads give freed pages
// back to the system. Without them the thread whose allocation trips the
// decay does it, which for the ingest thread meant stalls of 10-25 ms in
// madvise (and the page-table flushes it sends to the other cores).
//
// MALLOC_CONF in the environment still overrides these.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,background_thread:true";
}
