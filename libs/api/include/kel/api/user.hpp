#pragma once
// The signed-in account and the sign-in request and answer bodies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kel/json/json.hpp"

namespace kel {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  bool is_admin = false;
  friend bool operator==(const User&, const User&) = default;
};

struct AuthResponse {
  std::string token;
  User user;
};

struct LoginRequest {
  std::string username;
  std::string password;
};

struct RedeemRequest {
  std::string code;
  std::string username;
  std::string password;
  std::string display_name;
};

// The user of session.json, from the bytes of the value of its `user` key.
bool read_user(json::Reader& reader, User& out);
std::expected<User, json::Error> read_user(std::string_view bytes);

// All four keys, is_admin included when false. Write the value compact for
// the front end, pretty (at its depth) inside session.json.
json::Value write_user(const User& user);
inline json::Value write_user_pretty(const User& user) { return write_user(user); }

}  // namespace kel

template <>
struct kel::json::Record<kel::User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{
      required("id", &kel::User::id),
      required("username", &kel::User::username),
      required("display_name", &kel::User::display_name),
      defaulted("is_admin", &kel::User::is_admin),
  };
};

template <>
struct kel::json::Record<kel::AuthResponse> {
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields = std::tuple{
      required("token", &kel::AuthResponse::token),
      required("user", &kel::AuthResponse::user),
  };
};

template <>
struct kel::json::Record<kel::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{
      required("username", &kel::LoginRequest::username),
      required("password", &kel::LoginRequest::password),
  };
};

template <>
struct kel::json::Record<kel::RedeemRequest> {
  static constexpr std::string_view name = "RedeemRequest";
  static constexpr auto fields = std::tuple{
      required("code", &kel::RedeemRequest::code),
      required("username", &kel::RedeemRequest::username),
      required("password", &kel::RedeemRequest::password),
      required("display_name", &kel::RedeemRequest::display_name),
  };
};
