/*
 * Finds a program's GNU build ID by walking its ELF notes, in this process's memory or in a file.
 * For the running program, dl_iterate_phdr hands the loaded headers to first_object(); for a file,
 * file_build_id() reads the ELF header, the program headers and then the note segments. Both paths
 * end in build_id_in_notes(). File reads go through pread, so the descriptor's own offset does not
 * move.
 */
#include "update/build_id.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "kel/platform/errno_code.hpp"

namespace kel::launcher {
namespace {

// Note segments worth reading; a build ID sits in a small one.
constexpr ElfW(Xword) kNoteLimit = 1 << 16;

// Rounds up to a multiple of four, the alignment of note names and descriptors: 4 stays 4, 5
// becomes 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The build ID among the notes of one segment.
std::optional<std::string> build_id_in_notes(std::string_view notes) {
  while (notes.size() >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes.data(), sizeof header);
    notes.remove_prefix(sizeof header);
    const std::size_t name_size = padded(header.n_namesz);
    const std::size_t desc_size = padded(header.n_descsz);
    // The first test proves that name_size fits, so the subtraction in the second cannot wrap.
    if (name_size > notes.size() || desc_size > notes.size() - name_size) return std::nullopt;
    const std::string_view name = notes.substr(0, header.n_namesz);
    // The length 4 counts the terminating zero, which is part of the note's name. The name is
    // tested too because type numbers have meaning only per owner.
    if (header.n_type == NT_GNU_BUILD_ID && name == std::string_view("GNU", 4))
      return std::string(notes.substr(name_size, header.n_descsz));
    notes.remove_prefix(name_size + desc_size);
  }
  return std::nullopt;
}

int first_object(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<std::optional<std::string>*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE || segment.p_memsz > kNoteLimit) continue;
    // p_vaddr is relative to where the object was loaded, hence the added base address.
    const char* start = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    if ((*found = build_id_in_notes(std::string_view(start, segment.p_memsz)))) break;
  }
  return 1;  // the program itself always comes first; nothing after it is asked
}

// False with `error` unset means the file ended early: 10 bytes read for a 64-byte header, say.
// Callers take that as no build ID here, and only a set `error` as a failure.
bool read_exactly(int fd, void* out, std::size_t size, off_t offset, std::error_code& error) {
  const ssize_t n = ::pread(fd, out, size, offset);
  if (n < 0) error = platform::errno_code();
  return n == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<std::string> own_build_id() {
  std::optional<std::string> found;
  ::dl_iterate_phdr(&first_object, &found);
  return found;
}

std::expected<std::optional<std::string>, std::error_code> file_build_id(int fd) {
  std::error_code error;
  ElfW(Ehdr) header{};
  if (!read_exactly(fd, &header, sizeof header, 0, error)) {
    if (error) return std::unexpected(error);
    return std::nullopt;
  }
  // The table is read straight into an array of Phdr, so entries of another size would be misread.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(ElfW(Phdr)))
    return std::nullopt;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_exactly(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(header.e_phoff),
                    error)) {
    if (error) return std::unexpected(error);
    return std::nullopt;
  }
  for (const auto& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > kNoteLimit) continue;
    std::string notes(segment.p_filesz, '\0');
    if (!read_exactly(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset), error)) {
      if (error) return std::unexpected(error);
      continue;
    }
    if (auto found = build_id_in_notes(notes)) return found;
  }
  return std::nullopt;
}

}  // namespace kel::launcher
