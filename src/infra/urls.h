// The escaping of the texts that the kinds put into connection addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morlisk::infra {

// Every byte but the unreserved characters (ASCII letters, digits, "-", ".", "_", "~")
// percent-encoded, so that a password or a database name stands in the user information or the
// path of a URL as one part, whatever it holds: the form that secret hiding knows.
std::string EscapeURLPart(std::string_view text);

// scheme://user:password@host:port/database with the user, the password and the database
// escaped; without ":password" when the password is empty, and without "user@" as well when
// the user is empty.
std::string DatabaseURL(std::string_view scheme, std::string_view user, std::string_view password,
                        std::string_view host, int64_t port, std::string_view database);

}  // namespace morlisk::infra
