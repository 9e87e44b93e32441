/*
 * Reads lists of file entries and writes single ones, handing both to the generic JSON codecs.
 */
#include "kel/api/plan.hpp"

namespace kel {

bool read_file_entries(json::Reader& reader, std::vector<FileEntry>& out) {
  return json::Codec<std::vector<FileEntry>>::read(reader, out);
}

json::Value write_file_entry(const FileEntry& entry) { return json::to_value(entry); }

}  // namespace kel
