/*
 * Turns a path and a request into an HTTP reply: the whole file, one byte range, a 304 or an error
 * text. FileReply opens the file, weighs the preconditions, then the range, and builds the headers
 * from what is left; the date and range parsers feed those decisions. The open descriptor belongs
 * to the body's value type, which moves into the response. Beast then pulls the content through
 * the writer block by block, so a reply buffers at most 64 KiB of the file at a time.
 */
#include "http/file.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/optional.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace nubo::http {

namespace bhttp = beast::http;

namespace {

// A file body that streams [offset, offset + length) of an open file descriptor.
struct fileRangeBody {
  // Sole owner of the descriptor. Declaring the moves removes the copies, so two objects cannot
  // close the same descriptor.
  class value_type {
   public:
    value_type() = default;
    value_type(int fd, std::uint64_t offset, std::uint64_t length)
        : fd_(fd), offset_(offset), length_(length) {}
    value_type(value_type&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), length_(o.length_) {}
    // Swapping hands the old descriptor to `o`, whose destructor closes it; overwriting fd_ would
    // leak it.
    value_type& operator=(value_type&& o) noexcept {
      std::swap(fd_, o.fd_);
      offset_ = o.offset_;
      length_ = o.length_;
      return *this;
    }
    ~value_type() {
      // -1 marks "no descriptor", since 0 is a valid one; a moved-from object therefore closes
      // nothing.
      if (fd_ >= 0) ::close(fd_);
    }
    void Select(std::uint64_t offset, std::uint64_t length) {
      offset_ = offset;
      length_ = length;
    }
    int fd() const { return fd_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t length() const { return length_; }

   private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
  };

  // The payload size Beast sees is the selected range, not the size of the file.
  static std::uint64_t size(const value_type& body) { return body.length(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) {
      pos_ = body_.offset();
      remain_ = body_.length();
      // A short range gets a buffer of just its own length. An empty one gets no buffer, which
      // get() never touches because it returns first when nothing remains.
      buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remain_, 64 * 1024)));
      ec = {};
    }

    // Each call refills the same buffer, so a returned block is valid only until the next call.
    // The flag tells Beast whether more follows: a 100,000-byte range comes out as 65,536 bytes
    // with true, then 34,464 with false.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, buf_.size()));
      ssize_t n;
      do {
        // pread takes an explicit position, so the descriptor's own offset plays no part and a
        // range needs no seek. A signal that interrupts the read is no failure, hence the retry.
        n = ::pread(body_.fd(), buf_.data(), want, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        // The file shrank after its length went out in the header: the reply cannot be
        // completed, so the connection must end.
        ec = bhttp::error::short_read;
        return boost::none;
      }
      // Advance by what was read, not by what was wanted: a short read just leaves more for the
      // next call.
      pos_ += static_cast<std::uint64_t>(n);
      remain_ -= static_cast<std::uint64_t>(n);
      return std::make_pair(asio::const_buffer(buf_.data(), static_cast<std::size_t>(n)),
                            remain_ > 0);
    }

   private:
    const value_type& body_;
    std::uint64_t pos_ = 0;
    std::uint64_t remain_ = 0;
    std::vector<char> buf_;
  };
};

constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Decimal digits only; values past 2^64 saturate (they exceed any file anyway).
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because v * 10 + d could wrap round to a small, wrong number. Once
    // v is at the maximum, further digits keep it there, while a later non-digit still rejects the
    // text.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<std::uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

template <class Body>
void commonHeaders(bhttp::response<Body>& res, const Request& req, std::time_t modified) {
  res.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
  // A modification time at or before the epoch is left out instead of being sent as a date.
  if (modified > 0) res.set(bhttp::field::last_modified, FormatHTTPDate(modified));
  res.keep_alive(req.keep_alive());
}

// Gives FileReply's plain error paths its own return type. The 416 path calls TextReply directly,
// as it still has a header to add.
bhttp::message_generator textReply(const Request& req, bhttp::status status,
                                   std::string_view text) {
  return TextReply(req, status, text);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  // The directory part goes first, so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none and gets the default type. Of several dots the last counts, so
  // "a.min.js" is looked up as "js".
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : types) {
      if (util::EqualFoldASCII(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

// Day and month names come from the tables above, so the process locale cannot change them. A time
// of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", dayNames[tm.tm_wday % 7],
                     tm.tm_mday, monthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  static constexpr const char* layouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a terminated string, which a view does not promise.
  const std::string s(util::Trim(text));
  for (const char* layout : layouts) {
    // A fresh tm for each layout, since a failed attempt may have filled in some fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    // The layout must consume the whole text, so trailing characters reject it. timegm reads the
    // fields as UTC; mktime would shift them by the local zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// Malformed syntax gives Invalid, well-formed ranges that all miss the file give Unsatisfiable,
// and exactly one that fits gives Single. The default result means the header is ignored and the
// whole file goes out.
RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  using Kind = RangeRequest::Kind;
  header = util::Trim(header);
  const std::size_t eq = header.find('=');
  // A unit other than bytes is not understood, so the header does not apply.
  if (eq == std::string_view::npos ||
      !util::EqualFoldASCII(util::Trim(header.substr(0, eq)), "bytes")) {
    return {};
  }
  std::string_view rangeList = header.substr(eq + 1);

  std::size_t satisfiable = 0;
  RangeRequest single{Kind::Single};
  bool any = false;
  while (true) {
    const std::size_t comma = rangeList.find(',');
    // Without a comma the position is npos, and substr then takes the rest of the list. Empty
    // items, as in "0-9,,", are skipped.
    const std::string_view item = util::Trim(rangeList.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const std::size_t dash = item.find('-');
      // One malformed item rejects the whole header, even after a range that fits.
      if (dash == std::string_view::npos) return {Kind::Invalid};
      const std::string_view a = util::Trim(item.substr(0, dash));
      const std::string_view b = util::Trim(item.substr(dash + 1));
      if (a.empty()) {
        // Suffix range: the last n bytes.
        const auto n = parseNumber(b);
        if (!n) return {Kind::Invalid};
        // "-0" and a suffix of an empty file are well formed but select nothing, so they are not
        // counted. For a file of 1,000 bytes, "-200" gives first 800 and length 200, and "-5000"
        // is cut to the whole file.
        if (*n > 0 && size > 0) {
          ++satisfiable;
          single.length = std::min(*n, size);
          single.first = size - single.length;
        }
      } else {
        const auto first = parseNumber(a);
        if (!first) return {Kind::Invalid};
        // An open end such as "900-" keeps the maximum here and is cut to the file's last byte
        // below.
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!b.empty()) {
          const auto l = parseNumber(b);
          if (!l || *l < *first) return {Kind::Invalid};
          last = *l;
        }
        // This check also keeps size - 1 from wrapping on an empty file. With size 1,000, "900-"
        // gives min(maximum, 999) - 900 + 1 = 100 bytes.
        if (*first < size) {
          ++satisfiable;
          single.first = *first;
          single.length = std::min(last, size - 1) - *first + 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rangeList.remove_prefix(comma + 1);
  }
  if (!any) return {Kind::Invalid};
  if (satisfiable == 0) return {Kind::Unsatisfiable};
  // Several fitting ranges are answered with the whole file instead of a multipart reply. With
  // size 1,000, "0-9,5000-" still counts as one, and `single` holds 0-9 because only fitting items
  // write to it.
  if (satisfiable > 1) return {};
  return single;
}

bhttp::message_generator FileReply(const Request& req, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file does not exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return textReply(req, bhttp::status::not_found, "404 page not found");
    }
    if (errno == EACCES || errno == EPERM) {
      return textReply(req, bhttp::status::forbidden, "403 Forbidden");
    }
    return textReply(req, bhttp::status::internal_server_error, "500 Internal Server Error");
  }
  // Takes ownership at once, so that every return below closes the descriptor. The range stays
  // empty until the size and the Range header are known.
  fileRangeBody::value_type file(fd, 0, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return textReply(req, bhttp::status::internal_server_error, "500 Internal Server Error");
  }
  // Opening a directory for reading can succeed, so the type is checked on the open descriptor.
  if (!S_ISREG(st.st_mode)) return textReply(req, bhttp::status::not_found, "404 page not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds, the resolution of an HTTP date; keeping the fraction would make a file look
  // newer than its own Last-Modified.
  const std::time_t modified = st.st_mtim.tv_sec;
  const bool getOrHead = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;

  // Preconditions, in the order HTTP evaluates them. The file has no entity tag, so only
  // "*" matches an If-Match or If-None-Match list.
  auto header = [&](bhttp::field f) -> std::optional<std::string_view> {
    const auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return util::Trim(it->value());
  };
  const auto ifMatch = header(bhttp::field::if_match);
  if (ifMatch && *ifMatch != "*") {
    return textReply(req, bhttp::status::precondition_failed, "412 Precondition Failed");
  }
  // If-Unmodified-Since counts only without If-Match, and a date that does not parse is ignored.
  if (!ifMatch) {
    if (const auto h = header(bhttp::field::if_unmodified_since)) {
      const auto t = ParseHTTPDate(*h);
      if (t && modified > *t) {
        return textReply(req, bhttp::status::precondition_failed, "412 Precondition Failed");
      }
    }
  }
  bool notModified = false;
  // The presence of If-None-Match, even with a list that cannot match, keeps If-Modified-Since
  // from being consulted.
  if (const auto inm = header(bhttp::field::if_none_match)) {
    if (*inm == "*") {
      if (!getOrHead) {
        return textReply(req, bhttp::status::precondition_failed, "412 Precondition Failed");
      }
      notModified = true;
    }
  } else if (getOrHead) {
    if (const auto h = header(bhttp::field::if_modified_since)) {
      const auto t = ParseHTTPDate(*h);
      notModified = t && modified <= *t;
    }
  }
  if (notModified) {
    bhttp::response<bhttp::empty_body> res{bhttp::status::not_modified, 11};
    commonHeaders(res, req, modified);
    return res;
  }

  RangeRequest range;
  const auto rangeHeader = getOrHead ? header(bhttp::field::range) : std::nullopt;
  if (const auto r = rangeHeader) {
    range = ParseRange(*r, size);
    // If-Range: the range applies only to the representation the client already has.
    if (const auto ir = header(bhttp::field::if_range)) {
      const auto t = ParseHTTPDate(*ir);
      // An entity tag does not parse as a date, so it drops the range too. Clearing it also
      // discards an Invalid or Unsatisfiable result, and the client gets the whole file instead of
      // a 416.
      if (!t || *t != modified) range = {};
    }
  }
  if (range.kind == RangeRequest::Kind::Invalid ||
      range.kind == RangeRequest::Kind::Unsatisfiable) {
    auto res =
        TextReply(req, bhttp::status::range_not_satisfiable,
                  range.kind == RangeRequest::Kind::Invalid ? "invalid range"
                                                            : "invalid range: failed to overlap");
    // Tells the client the current size, so it can ask again with a range that fits.
    res.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
    return res;
  }

  std::uint64_t first = 0;
  std::uint64_t length = size;
  auto status = bhttp::status::ok;
  if (range.kind == RangeRequest::Kind::Single) {
    status = bhttp::status::partial_content;
    first = range.first;
    length = range.length;
  }
  // Shared by HEAD and the full reply, so both send the same headers for the same request.
  auto fill = [&](auto& res) {
    commonHeaders(res, req, modified);
    res.set(bhttp::field::content_type, ContentTypeByExtension(path));
    res.set(bhttp::field::accept_ranges, "bytes");
    if (status == bhttp::status::partial_content) {
      // The end is inclusive: first 900 and length 100 of 1,000 give "bytes 900-999/1000". A
      // Single range has at least one byte, so the subtraction cannot wrap.
      res.set(bhttp::field::content_range,
              fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
    }
    // Set explicitly because a HEAD reply has an empty body but must announce the length a GET
    // would send.
    res.content_length(length);
  };
  if (req.method() == bhttp::verb::head) {
    bhttp::response<bhttp::empty_body> res{status, 11};
    fill(res);
    return res;
  }
  bhttp::response<fileRangeBody> res{status, 11};
  fill(res);
  // Select before the move: afterwards `file` no longer holds the descriptor, and the response
  // closes it when it is destroyed.
  file.Select(first, length);
  res.body() = std::move(file);
  return res;
}

// The arguments are references and the coroutine starts only when awaited, so they must outlive
// it. Opening and checking the file happen synchronously, before Reply is awaited.
asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& req, const std::string& path) {
  co_await w.Reply(FileReply(req, path));
}

}  // namespace nubo::http
