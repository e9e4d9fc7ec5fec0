// Opens the client end of the pipe named by its first argument as the window
// does, puts a copy of that handle into the process whose handle (inherited)
// is its second argument, and ends. Its exit code is the copy's handle value
// in that process, or 1 to 3 when a step failed.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    HANDLE pipe = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    const auto target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), pipe, target, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return 3;
    return static_cast<int>(reinterpret_cast<uintptr_t>(copy));
}
