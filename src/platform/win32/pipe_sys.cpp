// Named pipes: overlapped handles registered with the executor's completion
// port. Server instances are byte pipes that refuse remote clients, with the
// given access rules; clients open with identification-only impersonation.
// The server learns who its client is from the token the client presented on
// the connection, and opens files as the client's process only when that
// process's token is the connection's user and logon; the client checks the
// pipe's owner (which a standard user can read, unlike a
// LocalSystem process's token) and the server's executable.
#include "platform/pipe.hpp"

#include <windows.h>
// Security headers after windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/service_install.hpp"
#include "proto/utf.hpp"

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

namespace norva {
namespace {

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) noexcept : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }

private:
    HANDLE h_;
};

IoError last_error() { return IoError::from_os(static_cast<int>(GetLastError())); }

// "{message} (0x8007XXXX)" for a Win32 error code.
std::string system_error_text(DWORD code) {
    std::string message = os_error_message(static_cast<int>(code));
    if (auto cut = message.find(" (os error "); cut != std::string::npos) message.resize(cut);
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    const uint32_t hresult = code == 0 ? 0 : (0x80070000u | (code & 0xFFFFu));
    return message.empty() ? fmt::format("0x{:08X}", hresult) : fmt::format("{} (0x{:08X})", message, hresult);
}

// The primary token of another process, or an invalid handle.
Handle process_token(DWORD pid, DWORD access) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return Handle();
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.get(), access, &token)) return Handle();
    return Handle(token);
}

bool is_local_system(const std::vector<uint8_t>& sid) {
    return !sid.empty() && IsWellKnownSid(const_cast<uint8_t*>(sid.data()), WinLocalSystemSid);
}

// Who a SID is, as the client judges a pipe server.
PipeServerOwner owner_kind(PSID sid) {
    if (!sid || !IsValidSid(sid)) return PipeServerOwner::Other;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) return PipeServerOwner::LocalSystem;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return PipeServerOwner::Administrators;
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return PipeServerOwner::Other;
    Handle own_token(own);
    auto mine = token_user_sid(own_token.get());
    if (!mine.empty() && EqualSid(sid, mine.data())) return PipeServerOwner::SameUser;
    return PipeServerOwner::Other;
}

// The owner of a pipe's security descriptor, which every client may read.
PipeServerOwner pipe_owner(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return PipeServerOwner::Other;
    }
    const PipeServerOwner kind = owner_kind(owner);
    LocalFree(descriptor);
    return kind;
}

// The executable of another process, where this user may query it.
std::optional<std::filesystem::path> process_image(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return std::filesystem::path(buf);
}

// The owner this process gives its pipes, as SDDL: "O:SY" as LocalSystem,
// else "O:" and its user's SID; empty when the user cannot be read.
std::string own_pipe_owner() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return {};
    Handle own_token(own);
    auto sid = token_user_sid(own_token.get());
    if (sid.empty()) return {};
    if (is_local_system(sid)) return "O:SY";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return {};
    std::string owner = "O:" + from_wide(text);
    LocalFree(text);
    return owner;
}

// Starts an overlapped ConnectNamedPipe; a client that is already there
// completes it at once. Cancellation cancels the I/O.
template <class Token>
auto async_connect_named_pipe(asio::windows::stream_handle& pipe, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [&pipe](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler, pipe.get_executor());
            asio::windows::overlapped_ptr op(
                pipe.get_executor(),
                asio::bind_executor(executor, [handler = std::move(handler), slot](std::error_code ec,
                                                                                  std::size_t) mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(ec);
                }));
            const HANDLE h = pipe.native_handle();
            OVERLAPPED* overlapped = op.get();
            if (slot.is_connected()) {
                slot.assign([h, overlapped](asio::cancellation_type) { CancelIoEx(h, overlapped); });
            }
            const BOOL ok = ConnectNamedPipe(h, overlapped);
            const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
            if (ok || err == ERROR_IO_PENDING) {
                op.release();  // the completion port reports the outcome
            } else if (err == ERROR_PIPE_CONNECTED) {
                op.complete(std::error_code(), 0);
            } else {
                op.complete(std::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
            }
        },
        token);
}

}  // namespace

struct PipeServer::Impl {
    PipeStream pipe;
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

asio::awaitable<Result<PipeStream, IoError>> PipeServer::wait_for_client() {
    std::error_code ec;
    co_await async_connect_named_pipe(impl_->pipe, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{IoError::from_error_code(ec)};
    PipeStream connected(std::move(impl_->pipe));
    co_return connected;
}

Result<PipeServer, IoError> create_pipe_server(const asio::any_io_executor& executor, std::string_view name,
                                               bool first_instance, std::string_view sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A pipe is owned by this process's account itself, which is what its
    // clients check: LocalSystem, or the user. (The default owner of
    // LocalSystem and of an elevated process is the Administrators group.)
    // Rules that name their owner keep it.
    static const std::string owner = own_pipe_owner();
    const std::wstring wide_sddl = to_wide(sddl.starts_with("O:") ? std::string(sddl) : owner + std::string(sddl));
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return Err{IoError::custom(IoErrorKind::Other,
                                   "SDDL parse failed: " + system_error_text(GetLastError()))};
    }
    if (!descriptor) {
        return Err{IoError::custom(IoErrorKind::Other,
                                   "ConvertStringSecurityDescriptorToSecurityDescriptorW returned null descriptor")};
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const std::wstring wide_name = to_wide(name);
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    Handle pipe(CreateNamedPipeW(wide_name.c_str(), open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, &attributes));
    const DWORD err = GetLastError();
    LocalFree(descriptor);
    if (!pipe.valid()) return Err{IoError::from_os(static_cast<int>(err))};
    PipeStream stream(executor);
    std::error_code ec;
    stream.assign(pipe.get(), ec);
    if (ec) return Err{IoError::from_error_code(ec)};
    pipe.release();
    return PipeServer(std::make_unique<PipeServer::Impl>(PipeServer::Impl{std::move(stream)}));
}

struct PipeClient::Impl {
    Handle connection_token;  // what the client presented on the connection
    // An impersonation copy of the client's process token, kept only when
    // files may be opened as it.
    Handle process_token;
    PipeClientJudgement judged;
};

bool PipeClient::privileged() const { return impl_->judged.privileged; }

bool PipeClient::console_user() const {
    return impl_->judged.session && *impl_->judged.session == WTSGetActiveConsoleSessionId();
}

std::string PipeClient::identity() const { return impl_->judged.identity; }

bool PipeClient::run_as(const std::function<void()>& work) const {
    if (!impl_->process_token.valid() || !SetThreadToken(nullptr, impl_->process_token.get())) return false;
    // A thread that cannot put the client's identity down again must not go
    // on as the client.
    struct Revert {
        ~Revert() {
            if (!RevertToSelf()) std::terminate();
        }
    } revert;
    work();
    return true;
}

bool PipeClient::may_read(const sys::FileHandle& file) const {
    // The rules of the open file itself, read through its handle.
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(reinterpret_cast<HANDLE>(file.native()), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD desired = FILE_GENERIC_READ;
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked = AccessCheck(descriptor, impl_->connection_token.get(), desired, &mapping, &privileges,
                                     &privileges_size, &granted, &allowed);
    LocalFree(descriptor);
    return checked && allowed != FALSE;
}

namespace {

// What an impersonation token (of any level) shows of its holder. A value
// that cannot be read keeps its value of unread_token_summary.
PipeTokenSummary summarize_token(HANDLE token, PipeToken which) {
    PipeTokenSummary summary = unread_token_summary(which);
    const auto user = token_user_sid(token);
    summary.user.assign(user.begin(), user.end());
    summary.local_system = is_local_system(user);
    TOKEN_STATISTICS stats{};
    DWORD size = sizeof stats;
    if (GetTokenInformation(token, TokenStatistics, &stats, size, &size)) {
        summary.logon_session = (static_cast<uint64_t>(static_cast<uint32_t>(stats.AuthenticationId.HighPart)) << 32) |
                                stats.AuthenticationId.LowPart;
    }
    size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<uint8_t> label(size);
    if (size > 0 && GetTokenInformation(token, TokenIntegrityLevel, label.data(), size, &size)) {
        const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
        if (sid && IsValidSid(sid) && *GetSidSubAuthorityCount(sid) > 0) {
            summary.integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
        }
    }
    DWORD session = 0;
    size = sizeof session;
    if (GetTokenInformation(token, TokenSessionId, &session, size, &size)) summary.session = session;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    BOOL member = FALSE;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) &&
        CheckTokenMembership(token, admins, &member)) {
        summary.administrator = member != FALSE;
    }
    return summary;
}

// The token the client of `pipe` presented, taken by impersonating it for a
// moment; the pipe must have been read from first. This thread is itself
// again before it returns, or the process ends.
Result<Handle, IoError> presented_token(HANDLE pipe) {
    if (!ImpersonateNamedPipeClient(pipe)) return Err{last_error()};
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD err = GetLastError();
    if (!RevertToSelf()) std::terminate();
    if (!opened) return Err{IoError::from_os(static_cast<int>(err))};
    return Handle(token);
}

}  // namespace

Result<PipeClient, IoError> identify_pipe_client(PipeStream& connection) {
    auto impl = std::make_shared<PipeClient::Impl>();
    impl->connection_token = NORVA_TRY(presented_token(connection.native_handle()));
    const PipeTokenSummary presented = summarize_token(impl->connection_token.get(), PipeToken::Connection);
    // The process the pipe names as its client: only a candidate for opening
    // files as, since a handle may have been passed on or its id reused.
    std::optional<PipeTokenSummary> process;
    Handle process_copy;
    ULONG pid = 0;
    if (GetNamedPipeClientProcessId(connection.native_handle(), &pid)) {
        Handle primary = process_token(pid, TOKEN_DUPLICATE);
        HANDLE duplicate = nullptr;
        if (primary.valid() && DuplicateToken(primary.get(), SecurityImpersonation, &duplicate)) {
            process_copy = Handle(duplicate);
            process = summarize_token(process_copy.get(), PipeToken::Process);
        }
    }
    impl->judged = judge_pipe_client(presented, process);
    if (impl->judged.open_as_process) impl->process_token = std::move(process_copy);
    return PipeClient(std::move(impl));
}

std::optional<uint32_t> pipe_client_session(PipeStream& connection) {
    ULONG session = 0;
    if (!GetNamedPipeClientSessionId(connection.native_handle(), &session)) return std::nullopt;
    return static_cast<uint32_t>(session);
}

asio::awaitable<Result<PipeStream, IoError>> connect_pipe_client(std::string name, PipeConnectLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    const std::wstring wide_name = to_wide(name);
    std::function<Result<PipeStream, PipeOpenFailure>()> open = [&]() -> Result<PipeStream, PipeOpenFailure> {
        Handle pipe(CreateFileW(wide_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!pipe.valid()) {
            const DWORD err = GetLastError();
            return Err{PipeOpenFailure{IoError::from_os(static_cast<int>(err)), err == ERROR_PIPE_BUSY}};
        }
        // Decided by the pipe's owner and, for an Administrators-owned pipe,
        // the server's executable; not by the user of the server's process,
        // whose id may be stale and reused.
        ULONG server_pid = 0;
        std::optional<std::filesystem::path> image;
        if (GetNamedPipeServerProcessId(pipe.get(), &server_pid)) image = process_image(server_pid);
        std::optional<std::filesystem::path> installed;
        if (auto data = service_data_dir()) installed = *data / std::filesystem::path(INSTALLED_EXE_NAME);
        if (!pipe_server_trusted(pipe_owner(pipe.get()), image, installed)) {
            return Err{PipeOpenFailure{
                IoError::custom(IoErrorKind::PermissionDenied, "pipe server runs as another user"), false}};
        }
        PipeStream stream(executor);
        std::error_code ec;
        stream.assign(pipe.get(), ec);
        if (ec) return Err{PipeOpenFailure{IoError::from_error_code(ec), false}};
        pipe.release();
        return stream;
    };
    co_return co_await open_pipe_with_retry<PipeStream>(std::move(open), limits);
}

}  // namespace norva
