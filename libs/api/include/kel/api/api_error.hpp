#pragma once
// The error of every call to the game server, and its text for the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kel/json/json.hpp"

namespace kel {

struct ApiError {
  struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
  };
  struct Server {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Decode {
    std::string text;
    friend bool operator==(const Decode&, const Decode&) = default;
  };

  std::variant<Unauthorized, Server, Network, Decode> kind;

  bool is_unauthorized() const { return std::holds_alternative<Unauthorized>(kind); }
  const Server* server() const { return std::get_if<Server>(&kind); }
  const Network* network() const { return std::get_if<Network>(&kind); }
  const Decode* decode() const { return std::get_if<Decode>(&kind); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// "not signed in", the server's message, "cannot reach the server: {}" or
// "unexpected response: {}".
std::string fmt_api_error(const ApiError& error);

// The body of an error answer; both keys default to the empty string.
struct ErrorBody {
  std::string error;
  std::string message;
};

}  // namespace kel

template <>
struct kel::json::Record<kel::ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = std::tuple{
      defaulted("error", &kel::ErrorBody::error),
      defaulted("message", &kel::ErrorBody::message),
  };
};
