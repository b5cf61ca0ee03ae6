/*
 * Manages certificates in NSS databases by running the certutil program and reading its output.
 * Each Certutil method builds an argument list for run_certutil(), which turns a failed start or a
 * non-zero exit into an NssError. The free functions check a database folder without running
 * anything, parse the listing and build a command line for a shell.
 */
#include "platform/nss_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/private_file.h"
#include "platform/run_program.h"
#include "platform/unique_fd.h"
#include "util/trim.h"
#include "util/try.h"

namespace vesk_core::platform {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(20);
// Passed as the password file: a database with a password fails instead of prompting.
constexpr const char* kNoPassword = "/dev/null";

// The "sql:" prefix selects the database format kept in cert9.db and key4.db.
std::string database_argument(const std::filesystem::path& folder) { return "sql:" + folder.string(); }

// Inside single quotes a shell treats everything literally except the quote itself, so each one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Takes the arguments without the program name and returns the output of a successful run. A
// missing program is flagged in the error, so callers can tell it from a failed call.
util::Expected<std::string, NssError> run_certutil(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "certutil");
  auto ran = run_program(arguments, kCallTimeout);
  if (!ran) {
    return util::unexpected(NssError{ran.error().not_installed ? "certutil is not installed" : ran.error().text,
                                     ran.error().not_installed});
  }
  if (ran->exit_status != 0) {
    // One line for the log: certutil writes its complaint over several.
    std::string text(util::trim_white_space(ran->output));
    std::replace(text.begin(), text.end(), '\n', ' ');
    // A silent failure still gets a text, such as "certutil ended with 255".
    if (text.empty()) text = fmt::format("certutil ended with {}", ran->exit_status);
    return util::unexpected(NssError{std::move(text)});
  }
  return std::move(ran->output);
}

bool is_database_file(const std::string& name) {
  // Prefixes rather than whole names, so that companions such as cert9.db-journal count too.
  return name.starts_with("cert9.db") || name.starts_with("key4.db") || name.starts_with("pkcs11.txt");
}

// The files of a database certutil just made: private whatever the umask.
void make_database_private(const std::filesystem::path& folder) {
  std::error_code error;
  // Best effort: an error while reading the folder ends the loop quietly, and create() still
  // succeeds.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_database_file(it->path().filename().string())) continue;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO from blocking the open. The
    // mode is then changed through the descriptor, so it applies to the very file opened, whatever
    // the path names by then.
    UniqueFd file(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.valid()) (void)::fchmod(file.get(), 0600);
  }
}

class Certutil final : public NssTool {
 public:
  util::Expected<void, NssError> create(const std::filesystem::path& folder) override {
    if (const std::error_code error = make_private_folders(folder)) return util::unexpected(NssError{error.message()});
    auto made = done(run_certutil({"-N", "-d", database_argument(folder), "--empty-password"}));
    // Only after success, as the files do not exist before certutil has made them.
    if (made) make_database_private(folder);
    return made;
  }

  util::Expected<std::vector<NssEntry>, NssError> list(const std::filesystem::path& folder) override {
    VESK_TRY_BIND(auto listing, run_certutil({"-L", "-d", database_argument(folder)}));
    return parse_certutil_listing(listing);
  }

  util::Expected<void, NssError> add(const std::filesystem::path& folder, const std::string& nickname,
                                     const std::string& trust, const std::string& certificate_pem) override {
    // certutil reads a file of the service's own making, which nobody can change meanwhile.
    auto copy = PrivateCopy::make(certificate_pem, "authority.pem");
    if (!copy) return util::unexpected(NssError{copy.error()});
    // Here -a says that the input is PEM text, not binary DER.
    return done(run_certutil({"-A", "-d", database_argument(folder), "-f", kNoPassword, "-n", nickname, "-t", trust,
                              "-a", "-i", copy->file().string()}));
  }

  util::Expected<std::string, NssError> certificates(const std::filesystem::path& folder,
                                                     const std::string& nickname) override {
    // With a nickname and -a, certutil prints PEM text instead of the table that list() parses.
    return run_certutil({"-L", "-d", database_argument(folder), "-n", nickname, "-a"});
  }

  util::Expected<void, NssError> remove(const std::filesystem::path& folder, const std::string& nickname) override {
    return done(run_certutil({"-D", "-d", database_argument(folder), "-f", kNoPassword, "-n", nickname}));
  }

 private:
  // Drops the output of a call that matters only for its success and passes its error on.
  static util::Expected<void, NssError> done(const util::Expected<std::string, NssError>& ran) {
    if (!ran) return util::unexpected(ran.error());
    return {};
  }
};

}  // namespace

bool nss_database_exists(const std::filesystem::path& folder) {
  std::error_code ignored;
  // The status is that of the name itself, so a symbolic link called cert9.db counts as no
  // database, as does a folder that cannot be read.
  return std::filesystem::symlink_status(folder / "cert9.db", ignored).type() == std::filesystem::file_type::regular;
}

// True for a missing folder, or for a real directory whose database files are all regular files
// with a single name. Other files in it are ignored, and any error gives false.
bool nss_database_without_links(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_type type = fs::symlink_status(folder, error).type();
  if (type == fs::file_type::not_found) return true;
  if (type != fs::file_type::directory) return false;
  for (fs::directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (error) return false;
    if (!is_database_file(it->path().filename().string())) continue;
    if (it->symlink_status(error).type() != fs::file_type::regular) return false;
    // A second name elsewhere would be written through too.
    if (it->hard_link_count(error) != 1) return false;
  }
  // A failed open or step turns the iterator into the end and leaves the loop, so the error has to
  // be looked at here as well.
  return !error;
}

std::unique_ptr<NssTool> certutil_tool() { return std::make_unique<Certutil>(); }

std::string certutil_add_command(const std::filesystem::path& folder, const std::string& nickname,
                                 const std::string& trust, const std::filesystem::path& certificate_file) {
  // Quoting each value keeps spaces and commas intact in a shell: a nickname My CA with trust C,,
  // gives -n 'My CA' -t 'C,,'.
  return fmt::format("certutil -d {} -A -n {} -t {} -i {}", shell_quoted(database_argument(folder)),
                     shell_quoted(nickname), shell_quoted(trust), shell_quoted(certificate_file.string()));
}

// The listing: a header naming the columns, then one line per certificate, its nickname
// padded with spaces and its trust last ("Qo ... authority 12AB    C,,").
std::vector<NssEntry> parse_certutil_listing(const std::string& listing) {
  std::vector<NssEntry> entries;
  bool past_header = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    // The last line may lack a newline; start then moves past the end and the loop stops.
    if (end == std::string::npos) end = listing.size();
    const std::string_view line = util::trim_white_space(std::string_view(listing).substr(start, end - start));
    start = end + 1;
    if (!past_header) {
      // Everything up to and including this second header line is skipped. A listing without
      // exactly this line yields no entries.
      past_header = line == "SSL,S/MIME,JAR/XPI";
      continue;
    }
    // Nicknames may contain spaces, so the split is at the last gap: "My Root CA   C,," gives "My
    // Root CA" and "C,,". Blank lines and lines of one word are passed over.
    const std::size_t gap = line.find_last_of(" \t");
    if (line.empty() || gap == std::string_view::npos) continue;
    entries.push_back({std::string(util::trim_white_space(line.substr(0, gap))), std::string(line.substr(gap + 1))});
  }
  return entries;
}

}  // namespace vesk_core::platform
