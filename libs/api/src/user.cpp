/*
 * Reads and writes the account record through the generic codec, from a running reader or from a
 * complete piece of JSON text.
 */
#include "kel/api/user.hpp"

namespace kel {

bool read_user(json::Reader& reader, User& out) { return json::Codec<User>::read(reader, out); }

std::expected<User, json::Error> read_user(std::string_view bytes) { return json::read_json<User>(bytes); }

json::Value write_user(const User& user) { return json::to_value(user); }

}  // namespace kel
