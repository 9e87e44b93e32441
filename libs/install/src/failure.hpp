#pragma once
// Short hands for the engine's failure values and progress reports, so the
// driver, stages, commit and verify read the same everywhere.

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "kel/install/context.hpp"
#include "kel/install/install_error.hpp"

namespace kel::install {

inline InstallError io_error(std::error_code ec) { return InstallError::io(ec); }
// A file-system error whose text says more than the system's message.
inline InstallError io_error(std::error_code ec, std::string text) { return InstallError::io(ec, std::move(text)); }
inline InstallError bad_manifest(std::string text) { return InstallError::bad_manifest(std::move(text)); }

// An error of the operations beneath the install folder saying that the path
// leads through a link or a file, or out of the folder: no file of this
// folder can stand there.
inline bool not_inside(const std::error_code& ec) {
  return ec.value() == ELOOP || ec.value() == EXDEV || ec.value() == ENOTDIR;
}

inline bool cancel_requested(const InstallContext& ctx) { return ctx.cancelled(); }
inline void report(const InstallContext& ctx, const Progress& progress) { ctx.report(progress); }

namespace progress {
inline Progress planning() { return {Progress::Planning{}}; }
inline Progress verifying(std::uint64_t done, std::uint64_t total) { return {Progress::Verifying{done, total}}; }
inline Progress downloading(std::uint64_t done, std::uint64_t total, std::uint64_t files_done,
                            std::uint64_t files_total) {
  return {Progress::Downloading{done, total, files_done, files_total}};
}
inline Progress applying(std::uint64_t done, std::uint64_t total) { return {Progress::Applying{done, total}}; }
inline Progress committing() { return {Progress::Committing{}}; }
inline Progress done(std::string version) { return {Progress::Done{std::move(version)}}; }
}  // namespace progress

}  // namespace kel::install

#include <new>

namespace kel::install {

// Runs one entry point so that nothing it throws (memory, threads) leaves the
// engine: the failure comes back as an I/O error of the run instead.
template <class F>
auto without_throwing(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(io_error(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::system_error& e) {
    return std::unexpected(io_error(e.code()));
  } catch (...) {
    return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
  }
}

}  // namespace kel::install
