// The operating-system calls behind file transfer: plain sequential file
// handles, a move that never replaces an existing file, forcing a file to the
// disk, and the profile folder of the user at the physical console (whose
// rights a sys::ConsoleUser holds). One implementation per target
// (platform/linux, platform/win32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva::sys {

struct NewFile;

// An open file read or written front to back. Move-only; closes itself.
class FileHandle {
public:
    FileHandle() noexcept = default;
    FileHandle(FileHandle&& o) noexcept : h_(o.h_) { o.h_ = INVALID; }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    // An existing file, for reading (links followed). Opening never waits
    // for a writer (a named pipe or FIFO).
    static Result<FileHandle, IoError> open_read(const std::filesystem::path& path);
    // A new file for writing; fails with AlreadyExists when anything is at
    // `path` (a link included, which is never followed).
    static Result<FileHandle, IoError> create_new(const std::filesystem::path& path);
    // A new file `name` (one path component) in `folder`, for writing, as
    // create_new, with what can delete exactly that file later (FileDeleter).
    // Others may move or delete the file while it is open.
    static Result<NewFile, IoError> create_new_in(const std::filesystem::path& folder,
                                                  const std::filesystem::path& name);

    // Reads up to `buf.size()` bytes; 0 only at the end of the file.
    Result<std::size_t, IoError> read(std::span<uint8_t> buf);
    // Writes every byte after those already written.
    Result<void, IoError> write_all(std::span<const uint8_t> bytes);
    // Goes back to the first byte.
    Result<void, IoError> rewind();
    // Forces what was written to the disk.
    Result<void, IoError> sync();
    // Closes the file; what the system reports on closing counts.
    Result<void, IoError> close_checked();
    void close() noexcept { (void)close_checked(); }
    bool is_open() const noexcept { return h_ != INVALID; }

    // Whether the open file is a regular file (not a folder, device or pipe).
    Result<bool, IoError> is_regular() const;
    // Where the open file is now, every link resolved: the path of what was
    // opened, whatever happens to the path it was opened by.
    Result<std::filesystem::path, IoError> final_path() const;
    // The file descriptor, or the HANDLE on Windows.
    intptr_t native() const noexcept { return h_; }

private:
    static constexpr intptr_t INVALID = -1;
    explicit FileHandle(intptr_t h) noexcept : h_(h) {}
    intptr_t h_ = INVALID;  // file descriptor, or HANDLE on Windows
};

// Deletes one file that FileHandle::create_new_in made, exactly that file,
// whoever the thread runs as and whatever has become of the path it was made
// by since: it holds a handle of the file with the right to delete it
// (Windows), or a descriptor of the folder opened when the file was made and
// the file's identity (POSIX). No path is looked up again. Dropped without
// remove(), it deletes nothing. Move-only.
class FileDeleter {
public:
    FileDeleter() noexcept = default;
    FileDeleter(FileDeleter&& o) noexcept;
    FileDeleter& operator=(FileDeleter&& o) noexcept;
    FileDeleter(const FileDeleter&) = delete;
    FileDeleter& operator=(const FileDeleter&) = delete;
    ~FileDeleter() { release(); }

    // Deletes the file and empties this deleter. Windows: the file, wherever
    // it has been moved (it goes once its last handle is closed). POSIX: the
    // file while it is still under its name in the folder it was made in;
    // NotFound, and nothing deleted, when anything else or nothing is there.
    // An empty deleter deletes nothing.
    Result<void, IoError> remove();
    // Forgets the file without deleting it.
    void release() noexcept;
    bool armed() const noexcept { return h_ != INVALID; }

private:
    friend class FileHandle;
    static constexpr intptr_t INVALID = -1;
    intptr_t h_ = INVALID;           // HANDLE with delete access; POSIX: the folder's descriptor
    std::filesystem::path name_;     // POSIX: the file's name in that folder
    uint64_t device_ = 0;            // POSIX: the file's identity
    uint64_t inode_ = 0;
};

// A file made by FileHandle::create_new_in: open for writing, and what
// deletes it.
struct NewFile {
    FileHandle file;
    FileDeleter deleter;
};

// Moves the file `from` to `to` unless something already exists at `to`, in
// which case the kind is AlreadyExists and nothing changes.
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The profile folder of the user logged on at the physical console, or
// nothing when there is no such user or it cannot be found. The Linux
// stand-in has no console session and always answers nothing.
std::optional<std::filesystem::path> console_user_profile_dir();

// Test hook: while alive, every FileHandle::read on any thread after the
// first `reads_allowed` ones fails with an input/output error.
class ScopedFileReadFailure {
public:
    explicit ScopedFileReadFailure(uint64_t reads_allowed) noexcept;
    ~ScopedFileReadFailure();
    ScopedFileReadFailure(const ScopedFileReadFailure&) = delete;
    ScopedFileReadFailure& operator=(const ScopedFileReadFailure&) = delete;
};

namespace detail {
// True when the read about to happen must fail (see ScopedFileReadFailure).
bool injected_read_failure() noexcept;
}  // namespace detail

}  // namespace norva::sys
