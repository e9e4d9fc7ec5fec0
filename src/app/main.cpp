// Entry point. For now it answers --help; the window, the service and the
// session worker join as they are built.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr std::string_view USAGE_TEXT =
    "norva [--server <host:port>] [--server-cert <sha256>] [--network-key <key>] [--insecure-dev]\n"
    "norva --install-service [--source-data-dir <dir>]\n"
    "norva --service\n";

// A GUI-subsystem program has no console: borrow the parent's, if any.
void attach_parent_console() {
#ifdef _WIN32
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE* f = nullptr;
        _wfreopen_s(&f, L"CONOUT$", L"w", stdout);
        _wfreopen_s(&f, L"CONOUT$", L"w", stderr);
    } else {
        (void)GetLastError();
    }
#endif
}

int cli_main(const std::vector<std::string>& args) {
    bool help = false;
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            help = true;
        } else {
            attach_parent_console();
            std::fprintf(stderr, "norva error: unknown argument: %s\n", a.c_str());
            return 2;
        }
    }
    attach_parent_console();
    if (help) {
        std::fwrite(USAGE_TEXT.data(), 1, USAGE_TEXT.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "norva GUI error: failed to start GUI: the window is not built yet\n");
    return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
        args.push_back(std::move(s));
    }
    return cli_main(args);
}
#else
int main(int argc, char** argv) { return cli_main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
