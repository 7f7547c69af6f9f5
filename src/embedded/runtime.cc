/*
 * Unpacks the gzip data linked into the program between two symbols, piece by piece, with a cap on
 * the output. Gunzip accepts exactly one complete stream.
 */
#include "embedded/runtime.h"

#include <zlib.h>

#include "base/format.h"

extern "C" const char morlisk_agent_gz[];
extern "C" const char morlisk_agent_gz_end[];

namespace morlisk::embedded {

namespace {
// The decompressed program is a few tens of megabytes; anything far larger is damage.
constexpr size_t kMaxProgram = 512u << 20;
}  // namespace

base::Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Errorf("cannot start gunzip");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR means no progress was possible: the input ran out before the end of the stream.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg != nullptr ? z.msg : (rc == Z_BUF_ERROR ? "the stream is cut short" : "not a gzip stream");
      inflateEnd(&z);
      return base::Errorf("gunzip: %s", why);
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each piece, so out passes the limit by at most one buffer of 64 KiB.
    if (out.size() > limit) {
      inflateEnd(&z);
      return base::Errorf("gunzip: more than %d bytes", static_cast<int64_t>(limit));
    }
  }
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) return base::Errorf("gunzip: bytes follow the stream");
  return out;
}

base::Result<std::optional<std::string>> Runtime() {
  std::string_view gz(morlisk_agent_gz, static_cast<size_t>(morlisk_agent_gz_end - morlisk_agent_gz));
  // Equal start and end symbols mean that no agent is carried, which is not an error.
  if (gz.empty()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string program, Gunzip(gz, kMaxProgram));
  return std::optional<std::string>(std::move(program));
}

}  // namespace morlisk::embedded
