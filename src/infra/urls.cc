#include "infra/urls.h"

#include "base/format.h"

namespace morlisk::infra {

std::string EscapeURLPart(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DatabaseURL(std::string_view scheme, std::string_view user, std::string_view password,
                        std::string_view host, int64_t port, std::string_view database) {
  std::string userinfo;
  if (!user.empty()) {
    userinfo = EscapeURLPart(user);
    if (!password.empty()) userinfo += ":" + EscapeURLPart(password);
    userinfo += "@";
  }
  return base::Format("%s://%s%s:%d/%s", scheme, userinfo, host, port, EscapeURLPart(database));
}

}  // namespace morlisk::infra
