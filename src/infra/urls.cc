#include "infra/urls.h"

#include "base/format.h"
#include "secret/secret.h"

namespace morlisk::infra {

std::string EscapeURLPart(std::string_view text) { return secret::StrictPercentForm(text); }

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
