#pragma once

// The subset of libproc the engine calls, declared by us. Served from Linux's /proc (process list, parents,
// start times, executable paths), overlaid by the simulator's own processes (sim/Simulator.h).

#include <cstdint>

inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDPATHINFO_MAXSIZE = 4096;
inline constexpr std::uint32_t SRUN = 2;  // pbi_status of a live process
inline constexpr std::uint32_t SZOMB = 5; // pbi_status of a zombie

struct proc_bsdinfo {
    std::uint32_t pbi_flags;
    std::uint32_t pbi_status;
    std::uint32_t pbi_xstatus;
    std::uint32_t pbi_pid;
    std::uint32_t pbi_ppid;
    std::uint32_t pbi_uid;
    std::uint32_t pbi_gid;
    std::uint32_t pbi_ruid;
    std::uint32_t pbi_rgid;
    std::uint32_t pbi_svuid;
    std::uint32_t pbi_svgid;
    std::uint32_t rfu_1;
    char pbi_comm[16];
    char pbi_name[32];
    std::uint32_t pbi_nfiles;
    std::uint32_t pbi_pgid;
    std::uint32_t pbi_pjobc;
    std::uint32_t e_tdev;
    std::uint32_t e_tpgid;
    std::int32_t pbi_nice;
    std::uint64_t pbi_start_tvsec;
    std::uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136);

extern "C" {
// With a null buffer: the number of processes. Otherwise fills up to buffersize bytes of pids, returns the count.
int proc_listallpids(void *buffer, int buffersize);
// Flavour PROC_PIDTBSDINFO only; returns the bytes written (136) or 0 on failure.
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void *buffer, int buffersize);
// The members of one process group: with a null buffer their number, else fills up to buffersize
// bytes of pids and returns the count.
int proc_listpgrppids(int pgrpid, void *buffer, int buffersize);
// The children of one process: with a null buffer their number, else fills up to buffersize bytes of pids
// and returns the count.
int proc_listchildpids(int ppid, void *buffer, int buffersize);
// The executable path; returns its length, 0 on failure.
int proc_pidpath(int pid, void *buffer, std::uint32_t buffersize);
}
