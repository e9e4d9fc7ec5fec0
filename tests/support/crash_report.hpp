// A crash of a Windows test program reported at once on its standard error
// and the program ended, instead of Wine's debugger being started (which
// holds the program, and whoever waits for it, until a time limit).
//
// The report gives the exception, the thread, and the faulting stack as
// module + offset per frame ("crash frame N: <module> +0x<offset>"; from 100
// on, the frames of the handler's own stack), which
// scripts/wine-test.sh turns into function names for the test program.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

namespace norva::test {

#ifdef _WIN32
namespace crash_detail {

// Prints `address` as the module holding it and the offset in that module.
inline void print_frame(int n, DWORD64 address) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(address), &module) &&
        module != nullptr) {
        GetModuleFileNameA(module, path, sizeof path);
        std::fprintf(stderr, "crash frame %d: %s +0x%llx\n", n, path,
                     static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)));
    } else {
        std::fprintf(stderr, "crash frame %d: (no module) 0x%llx\n", n, static_cast<unsigned long long>(address));
    }
}

// Whether 8 bytes at `address` can be read.
inline bool readable(DWORD64 address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) == 0) return false;
    const DWORD readable_kinds = PAGE_READONLY | PAGE_READWRITE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;
    const DWORD64 end = reinterpret_cast<DWORD64>(info.BaseAddress) + info.RegionSize;
    return info.State == MEM_COMMIT && (info.Protect & readable_kinds) != 0 && address + 8 <= end;
}

inline LONG WINAPI report(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    std::fprintf(stderr, "crash: exception 0x%08lx at 0x%llx in thread %lu", r.ExceptionCode,
                 reinterpret_cast<unsigned long long>(r.ExceptionAddress), GetCurrentThreadId());
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2)
        std::fprintf(stderr, " (%s 0x%llx)", r.ExceptionInformation[0] == 8   ? "execute"
                                             : r.ExceptionInformation[0] == 1 ? "write"
                                                                              : "read",
                     static_cast<unsigned long long>(r.ExceptionInformation[1]));
    std::fprintf(stderr, "\n");
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r.NumberParameters >= 2) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<LPCVOID>(r.ExceptionInformation[1]), &info, sizeof info) != 0)
            std::fprintf(stderr, "crash: that address is in a region at 0x%llx of 0x%llx bytes, state 0x%lx, "
                                 "protection 0x%lx, type 0x%lx\n",
                         reinterpret_cast<unsigned long long>(info.AllocationBase),
                         static_cast<unsigned long long>(info.RegionSize), info.State, info.Protect, info.Type);
    }
    // Walks the stack from the faulting context. A frame without unwind data
    // (a jump to nowhere, say) is taken as a leaf, whose caller's address is
    // on the top of the stack.
    CONTEXT ctx = *e->ContextRecord;
    for (int n = 0; n < 40 && ctx.Rip != 0; ++n) {
        print_frame(n, ctx.Rip);
        DWORD64 image_base = 0;
        if (PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &image_base, nullptr)) {
            void* handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ctx.Rip, fn, &ctx, &handler_data, &establisher, nullptr);
        } else {
            if (!readable(ctx.Rsp)) break;
            ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
            ctx.Rsp += 8;
        }
    }
    // A fault in code the system runs for us (a driver's, say) may leave a
    // context that cannot be walked; the handler's own stack still leads
    // through the exception's dispatch to the program's frames below it.
    void* callers[62] = {};
    const USHORT count = RtlCaptureStackBackTrace(0, 62, callers, nullptr);
    for (USHORT i = 0; i < count; ++i) print_frame(100 + i, reinterpret_cast<DWORD64>(callers[i]));
    std::fflush(stderr);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace crash_detail
#endif

// Installs the report for every thread of the program; a no-op elsewhere
// than on Windows.
inline void install_crash_report() {
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(crash_detail::report);
#endif
}

}  // namespace norva::test
