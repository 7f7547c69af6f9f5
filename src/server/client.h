// The team server client: hands a run to one team's web API on a team server, follows the
// run's event stream and copies its log as it grows (riding over lost connections), cancels
// the run when interrupted, and fetches its JUnit XML.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "history/records.h"
#include "http/client.h"

namespace morlisk::server {

struct Client {
  // The server's address without a trailing "/", the team and the user's token.
  std::string Base;
  std::string Team;
  std::string Token;
  // The pause between two connections to the stream.
  base::Duration pause = std::chrono::seconds(2);

  // Submits the request and follows the run to its end; the log goes to `out`.
  base::Result<history::Summary> Run(const base::Context& ctx, const history::Request& request,
                                     std::ostream& out) const;
  // Writes the run's JUnit XML to the file, making its folder.
  base::Result<void> JUnit(const base::Context& ctx, const std::string& id,
                           const std::string& path) const;

  // One request below the team's "api/"; a status other than 200 is an error.
  base::Result<http::ClientResponse> call(const base::Context& ctx, const std::string& method,
                                          const std::string& path,
                                          const std::optional<std::string>& body) const;
  // One connection to the run's stream; whether the run ended.
  base::Result<bool> follow(const base::Context& ctx, history::Summary& summary, size_t& offset,
                            std::ostream& out) const;
  http::ClientRequest request(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body) const;
};

// "the server answered %d: %s" with the "error" of a JSON body, else the status line.
base::Error answered(int status, std::string_view body);

}  // namespace morlisk::server
