#pragma once
// Putting written data on the disk: a file's contents, and a folder's entries
// (so that a rename inside it survives a crash).

#include <expected>
#include <filesystem>
#include <system_error>

namespace kel::platform {

std::expected<void, std::error_code> sync_fd(int fd);
// Flushes the entries of a folder: after a rename or create inside it.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);
// The same for a folder already open.
std::expected<void, std::error_code> sync_dir_fd(int dir_fd);

// Starts writing the file's dirty pages to the disk without waiting, so that
// a later sync_filesystem finds little left to do. It makes nothing durable
// and orders nothing: a rename or a size made after it may reach the disk
// before the data does (ext4 with dioread_nolock, its default on 4 KiB
// blocks, keeps new blocks as unwritten extents that read as zeros until
// their write completes; XFS sets a file's size on the disk only then), so
// after a power loss a name may stand over zeros or an empty file. Only a
// flush (sync_fd, sync_filesystem) that has returned puts data on the disk.
// A hint: a failure shows at the later flush.
void start_writeback(int fd) noexcept;

// Waits until every written file and folder entry of the file system that
// holds `fd` is on the disk: one wait in place of a flush per file.
std::expected<void, std::error_code> sync_filesystem(int fd);

}  // namespace kel::platform
