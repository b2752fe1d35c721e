// The production policy as data tables. Order matters: the reporting methods return these lists
// as they stand here, so new entries go where they belong, not at the end by habit.
#include "firewall/production_defaults.h"

#include <array>
#include <initializer_list>
#include <string_view>

namespace tovik::firewall {
namespace {

// Standard-library modules first, then packages from outside it.
constexpr std::array<std::string_view, 120> kAllowedPackages{
    // standard library (46)
    "abc", "asyncio", "base64", "collections", "contextlib", "copy", "csv", "dataclasses",
    "datetime", "decimal", "enum", "functools", "hashlib", "hmac", "http", "io",
    "itertools", "json", "logging", "math", "operator", "os.path", "pathlib", "random",
    "re", "secrets", "shutil", "socket", "ssl", "statistics", "string", "struct",
    "sys", "tempfile", "textwrap", "threading", "time", "traceback", "typing", "unittest",
    "urllib.parse", "uuid", "warnings", "weakref", "zipfile", "zlib",
    // web frameworks and servers
    "fastapi", "flask", "django", "starlette", "quart", "uvicorn", "gunicorn",
    // HTTP clients
    "requests", "httpx", "aiohttp", "urllib3", "websockets",
    // validation
    "pydantic", "marshmallow", "attrs", "cerberus",
    // databases
    "sqlalchemy", "sqlmodel", "asyncpg", "psycopg2", "pymysql", "aiosqlite", "redis", "pymongo", "motor",
    // serialisation
    "orjson", "ujson", "msgpack", "toml", "pyyaml", "yaml",
    // async and task queues
    "anyio", "trio", "celery", "rq", "dramatiq",
    // security
    "cryptography", "bcrypt", "argon2", "passlib", "pyjwt", "jwt", "python-jose",
    // observability
    "structlog", "loguru", "opentelemetry", "prometheus_client", "sentry_sdk",
    // testing
    "pytest", "pytest_asyncio", "hypothesis", "faker", "factory_boy", "responses", "respx", "freezegun",
    // data
    "numpy", "pandas", "scipy", "matplotlib", "seaborn", "scikit-learn",
    // command line and configuration
    "click", "typer", "rich", "python-dotenv", "dynaconf",
    // utilities
    "tenacity", "cachetools", "python-dateutil", "pytz", "pendulum", "more-itertools", "toolz",
};

// Row flags for is_prefix_match: a kPrefix row such as "pickle" stands for a prefix of import
// paths, a kExact row such as "os.system" for that path alone.
constexpr bool kPrefix = true;
constexpr bool kExact = false;

// A row lists alternatives before severity, unlike BlockedPattern's member order;
// production_default_policy puts each value in its place.
struct RuleRow {
  std::string_view pattern;
  std::string_view reason;
  // Free-text advice as well as package names ("Avoid dynamic code execution"); copied into
  // BlockedPattern::alternatives and used by no import decision.
  std::initializer_list<std::string_view> alternatives;
  Severity severity;
  bool is_prefix_match;
};

using enum Severity;

// 27 rules, kept in this order in the policy. validate_import tests them before the standard
// library and allowed list, so a matching rule blocks even a name an allowed entry covers, its
// pattern and reason filling the error.
const RuleRow kBlockedPatterns[] = {
    {"pickle", "Arbitrary code execution via deserialization - CVE-prone", {"json", "orjson", "msgpack"}, Critical, kPrefix},
    {"marshal", "Unsafe deserialization, can execute arbitrary code", {"json"}, Critical, kPrefix},
    {"shelve", "Uses pickle internally - same RCE risks", {"sqlite3", "redis"}, Critical, kPrefix},
    {"dill", "Extended pickle - same deserialization vulnerabilities", {"json", "cloudpickle with allowlist"}, Critical, kPrefix},
    {"eval", "Arbitrary code execution from strings", {"ast.literal_eval (for literals only)"}, Critical, kExact},
    {"exec", "Arbitrary code execution", {"Avoid dynamic code execution"}, Critical, kExact},
    {"compile", "Can compile arbitrary code for execution", {"Static imports, avoid dynamic code"}, High, kExact},
    {"__import__", "Dynamic imports can load malicious modules", {"importlib.import_module with allowlist"}, Critical, kExact},
    {"os.system", "Shell injection vulnerability, command execution", {"subprocess.run with shell=False"}, Critical, kExact},
    {"os.popen", "Shell injection vulnerability", {"subprocess.run"}, Critical, kExact},
    {"os.spawn", "Process spawning without proper sanitization", {"subprocess.run"}, High, kPrefix},
    {"os.exec", "Direct process replacement", {"subprocess.run"}, High, kPrefix},
    {"subprocess.Popen", "Prefer subprocess.run for safer defaults", {"subprocess.run"}, Medium, kExact},
    {"commands", "Deprecated, shell injection risks", {"subprocess.run"}, Critical, kPrefix},
    {"telnetlib", "Unencrypted protocol, credentials exposed", {"paramiko (SSH)"}, High, kPrefix},
    {"ftplib", "Unencrypted FTP, credentials exposed", {"paramiko (SFTP)", "ftplib with TLS"}, High, kPrefix},
    {"smtplib", "Requires explicit TLS configuration", {"Use SMTP_SSL or starttls()"}, Medium, kPrefix},
    {"os.chmod", "Can weaken file permissions", {"pathlib.Path.chmod with explicit mode"}, Medium, kExact},
    {"os.chown", "Ownership changes can escalate privileges", {"Avoid or use with explicit validation"}, High, kExact},
    {"xml.etree", "XML parsing vulnerable to XXE attacks by default", {"defusedxml", "lxml with safe settings"}, Medium, kPrefix},
    {"xml.dom", "XML parsing vulnerable to XXE attacks", {"defusedxml"}, Medium, kPrefix},
    {"xml.sax", "XML parsing vulnerable to XXE attacks", {"defusedxml"}, Medium, kPrefix},
    {"cgi", "Deprecated CGI module, security issues", {"FastAPI", "Flask"}, Medium, kPrefix},
    {"crypt", "Weak cryptography, platform-dependent", {"bcrypt", "argon2", "passlib"}, High, kPrefix},
    {"md5", "MD5 is cryptographically broken", {"hashlib.sha256", "hashlib.blake2b"}, High, kExact},
    {"sha1", "SHA1 is cryptographically weak", {"hashlib.sha256", "hashlib.sha3_256"}, Medium, kExact},
    {"assert", "Assertions disabled with -O flag, not for validation", {"Explicit if/raise for validation"}, Low, kExact},
};

// One real package and its misspellings; build_import_validator maps each misspelling to `actual`
// and adds it to the typo tree after the allowed names.
struct TypoRow {
  std::string_view actual;
  // For "reqeusts", a search that matches the misspelling itself is turned by that map into a
  // Typosquat naming "requests", which differs from the import's first component.
  std::initializer_list<std::string_view> typos;
};

// "tensorflow" is not an allowed package; its misspellings are still worth naming.
const TypoRow kKnownTypos[] = {
    {"requests", {"reqeusts", "requsts", "reqests", "request", "reequests"}},
    {"numpy", {"numby", "numppy", "nunpy"}},
    {"pandas", {"pandes", "pandsa", "panda"}},
    {"django", {"djano", "djanjo", "djnago"}},
    {"flask", {"flaask", "flaks", "falsk"}},
    {"tensorflow", {"tenserflow", "tesnorflow", "tensorflwo"}},
    {"cryptography", {"cyptography", "crytography", "cryptograpy"}},
    {"pydantic", {"pydanctic", "pydnatic", "pydantc"}},
};

// Copied into allowed_internal_patterns only; "tests.*" has no counterpart among the prefixes
// below.
constexpr std::array<std::string_view, 4> kAllowedInternalPatterns{"app.*", "src.*", "lib.*", "tests.*"};
// These decide is_projects_own: "app.models" starts with "app.", and "app" equals the prefix
// without its dot, so both come out unknown before any typo search; "tests.x" gets no such pass.
constexpr std::array<std::string_view, 3> kInternalPrefixes{"app.", "src.", "lib."};

template <typename Range>
std::vector<std::string> strings(const Range& range) {
  return std::vector<std::string>(range.begin(), range.end());
}

}  // namespace

Policy production_default_policy() {
  Policy policy;
  policy.version = "2.0";
  // Strict with 120 non-blank entries, so validate_policy accepts it.
  policy.mode = PolicyMode::Strict;
  // Dotted and hyphenated entries stay whole through package_name_of_entry, which cuts only at "<>
  // !=[~": "os.path", "urllib.parse" and "scikit-learn" enter the allowed set as written.
  policy.allowed_packages = strings(kAllowedPackages);
  for (const RuleRow& row : kBlockedPatterns) {
    // Fields follow BlockedPattern's aggregate order (pattern, reason, severity, alternatives,
    // prefix flag), so the row's values are reordered here.
    policy.blocked_patterns.push_back(BlockedPattern{std::string(row.pattern), std::string(row.reason), row.severity,
                                                     strings(row.alternatives), row.is_prefix_match});
  }
  policy.allowed_internal_patterns = strings(kAllowedInternalPatterns);
  // Enabled with radius 2: a name within two edits of an allowed name or listed misspelling can be
  // reported as a typosquat.
  policy.typo_detection.enabled = true;
  policy.typo_detection.max_edit_distance = 2;
  // Each row keeps its misspellings in table order; a misspelling repeated across rows would map
  // to the later row's package, since the validator fills its map with insert_or_assign.
  for (const TypoRow& row : kKnownTypos) {
    policy.typo_detection.known_typos.push_back(KnownTypo{std::string(row.actual), strings(row.typos)});
  }
  policy.atlas = PolicyAtlasConfig{};
  // Three prefixes, each ending in ".", which lets the bare package name match too.
  policy.internal_prefixes = strings(kInternalPrefixes);
  return policy;
}

}  // namespace tovik::firewall
