/*
 * Parses and writes PHC strings, runs Argon2id through argon2_ctx, and builds HMAC-SHA-256
 * authentication proofs and temporary passwords. hash_new_password draws a salt, hashes with the
 * default parameters and writes the canonical string. phc_prefix_from_hash parses a full string
 * and writes it back without its hash. hash_with_phc_prefix parses a peer's prefix, checks
 * algorithm, version, parameters and peer limits, then hashes and appends the B64 hash. The B64
 * writers reserve exact capacity before encoding, so encoded secrets are written in place rather
 * than into a buffer that is later reallocated.
 */
#include "proto/password.hpp"

#include <argon2.h>
#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/utils.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "proto/os_random.hpp"
#include "proto/secret.hpp"

namespace norva {

namespace {

// ---------------------------------------------------------------------------
// PHC string format:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
// Salt and hash are B64: the standard base64 alphabet without padding, decoded
// strictly (no stray characters, unused trailing bits zero), so writing a parsed
// string again gives back the same text.

constexpr size_t MAX_PHC_LEN = 512;
constexpr size_t MAX_IDENT_LEN = 32;
constexpr size_t MAX_PARAM_NAME_LEN = 32;
constexpr size_t MAX_PARAM_VALUE_LEN = 64;
// Salt bounds count encoded characters, not bytes: 4 to 64 chars decode to 3 to 48 bytes.
constexpr size_t MIN_SALT_CHARS = 4;
constexpr size_t MAX_SALT_CHARS = 64;
// The keyid and data limits are decoded byte counts.
constexpr size_t MAX_KEY_ID_LEN = 8;
constexpr size_t MAX_DATA_LEN = 32;

constexpr std::string_view PHC_ALGORITHM = "argon2id";

// Both views point into the parsed text and are valid only while that text lives.
struct PhcParam {
    std::string_view name;
    std::string_view value;
};

// Views into the parsed text; the hash value is decoded into wiped memory.
struct PhcString {
    std::string_view algorithm;
    std::optional<uint32_t> version;
    std::vector<PhcParam> params;
    std::optional<std::vector<uint8_t>> salt;
    std::optional<SecretVec> hash;
};

ProtocolError phc_error(std::string_view text) { return ProtocolError::password_hash(std::string(text)); }

// Lowercase letters, digits and '-', used for the algorithm identifier and parameter names.
bool is_lower_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Characters the PHC format allows in a parameter value.
bool is_param_value_char(char c) { return is_b64_char(c) || c == '.' || c == '-'; }

bool is_ident(std::string_view s, size_t max_len) {
    return !s.empty() && s.size() <= max_len && std::all_of(s.begin(), s.end(), is_lower_ident_char);
}

// Plain decimal: digits only, no sign, no leading zero (except "0"), fits in 32 bits.
std::optional<uint32_t> parse_decimal(std::string_view s) {
    // Eleven or more digits cannot fit in 32 bits; ten digits are range-checked below in 64 bits,
    // where 9999999999 still fits.
    if (s.empty() || s.size() > 10) return std::nullopt;
    // A leading zero is refused so the number writes back as the same text: "019" fails.
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Decoded length of unpadded base64, or nothing for a length no encoding has.
std::optional<size_t> b64_decoded_len(size_t chars) {
    // A remainder of one char carries only 6 bits, less than a byte. Example: 22 chars give 5*3 +
    // (2-1) = 16 bytes; 43 chars give 10*3 + 2 = 32.
    if (chars % 4 == 1) return std::nullopt;
    return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

// The inverse of b64_decoded_len: 16 bytes give 5*4 + 2 = 22 chars, 32 bytes give 10*4 + 3 = 43.
size_t b64_encoded_len(size_t bytes) { return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1); }

// Strict B64 decoding into `out`, which must have the decoded length.
bool b64_decode_into(std::string_view in, std::span<uint8_t> out) {
    // The alphabet is checked before decoding, so '=' padding and every other character are
    // refused up front.
    if (!std::all_of(in.begin(), in.end(), is_b64_char)) return false;
    size_t written = 0;
    const int rc = sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &written, nullptr,
                                     sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // A decode that stops short of the expected length counts as failure.
    return rc == 0 && written == out.size();
}

std::optional<std::vector<uint8_t>> b64_decode(std::string_view in) {
    const auto len = b64_decoded_len(in.size());
    if (!len) return std::nullopt;
    std::vector<uint8_t> out(*len);
    if (!b64_decode_into(in, out)) return std::nullopt;
    return out;
}

// Same as b64_decode, but the bytes land in SecretVec so a decoded hash never sits in an ordinary
// vector.
std::optional<SecretVec> b64_decode_secret(std::string_view in) {
    const auto len = b64_decoded_len(in.size());
    if (!len) return std::nullopt;
    SecretVec out(*len);
    if (!b64_decode_into(in, out.span())) return std::nullopt;
    return out;
}

// Appends the B64 form of `bytes` without leaving a copy elsewhere: the caller
// reserves room for the encoding plus one byte (libsodium writes a terminator).
void b64_append(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    const size_t len = b64_encoded_len(bytes.size());
    // One extra byte for libsodium's terminator, cut off again below; the caller's reserve keeps
    // this resize from reallocating, so no earlier buffer holds part of the encoding.
    out.resize(start + len + 1);
    sodium_bin2base64(out.data() + start, len + 1, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(start + len);
}

// Splits on commas; an empty item or a trailing comma fails as a parameter without '='. Duplicate
// names are found by scanning the parameters already kept.
Result<std::vector<PhcParam>, ProtocolError> parse_phc_params(std::string_view field) {
    std::vector<PhcParam> params;
    size_t pos = 0;
    while (true) {
        const size_t comma = field.find(',', pos);
        const std::string_view item = field.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) return Err{phc_error("PHC parameter without '='")};
        const PhcParam p{item.substr(0, eq), item.substr(eq + 1)};
        if (!is_ident(p.name, MAX_PARAM_NAME_LEN)) return Err{phc_error("invalid PHC parameter name")};
        if (p.value.empty() || p.value.size() > MAX_PARAM_VALUE_LEN ||
            !std::all_of(p.value.begin(), p.value.end(), is_param_value_char)) {
            return Err{phc_error("invalid PHC parameter value")};
        }
        for (const PhcParam& q : params) {
            if (q.name == p.name) return Err{phc_error("duplicate PHC parameter")};
        }
        params.push_back(p);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return params;
}

// Parses a PHC string; the result views into `s`.
Result<PhcString, ProtocolError> parse_phc(std::string_view s) {
    // The length cap comes first and bounds all later splitting and decoding.
    if (s.size() > MAX_PHC_LEN) return Err{phc_error("PHC string too long")};
    if (s.empty() || s.front() != '$') return Err{phc_error("PHC string must start with '$'")};

    std::vector<std::string_view> fields;
    // Fields are the pieces between '$' signs: "$argon2id$" yields "argon2id" and an empty field,
    // which is refused below.
    for (size_t pos = 1;;) {
        const size_t next = s.find('$', pos);
        fields.push_back(s.substr(pos, next == std::string_view::npos ? next : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) {
        return Err{phc_error("empty PHC field")};
    }

    PhcString phc;
    size_t i = 0;
    phc.algorithm = fields[i++];
    if (!is_ident(phc.algorithm, MAX_IDENT_LEN)) return Err{phc_error("invalid PHC algorithm identifier")};

    // Version, parameters, salt and hash are each optional but only in this order; a field counts
    // as parameters when it holds '=', which B64 salt text never does.
    if (i < fields.size() && fields[i].starts_with("v=")) {
        phc.version = parse_decimal(fields[i].substr(2));
        if (!phc.version) return Err{phc_error("invalid PHC version field")};
        ++i;
    }
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        phc.params = NORVA_TRY(parse_phc_params(fields[i]));
        ++i;
    }
    if (i < fields.size()) {
        const std::string_view f = fields[i++];
        // A salt outside 4 to 64 chars leaves phc.salt empty, which the next line reports as
        // invalid.
        if (f.size() >= MIN_SALT_CHARS && f.size() <= MAX_SALT_CHARS) phc.salt = b64_decode(f);
        if (!phc.salt) return Err{phc_error("invalid PHC salt")};
    }
    if (i < fields.size()) {
        phc.hash = b64_decode_secret(fields[i++]);
        if (!phc.hash) return Err{phc_error("invalid PHC hash")};
    }
    // Any field after the hash is refused.
    if (i < fields.size()) return Err{phc_error("too many PHC fields")};
    return phc;
}

// Writes the parsed parts again, without the hash value.
std::string phc_prefix_to_string(const PhcString& phc) {
    // The algorithm and parameters are copied as text in their parsed order, and the version is
    // written from its number, which has no leading zero to lose.
    std::string out = fmt::format("${}", phc.algorithm);
    if (phc.version) out += fmt::format("$v={}", *phc.version);
    for (size_t i = 0; i < phc.params.size(); ++i) {
        out += i == 0 ? '$' : ',';
        out += phc.params[i].name;
        out += '=';
        out += phc.params[i].value;
    }
    if (phc.salt) {
        // Room for the '$', the encoded salt and libsodium's terminator, so b64_append writes in
        // place.
        out.reserve(out.size() + 1 + b64_encoded_len(phc.salt->size()) + 1);
        out += '$';
        b64_append(out, *phc.salt);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Argon2id parameters as a PHC string carries them.

struct Argon2Params {
    // Fields the PHC string does not set keep these new-hash values.
    uint32_t m = ARGON2_NEW_M_KIB;
    uint32_t t = ARGON2_NEW_T;
    uint32_t p = ARGON2_NEW_P;
    std::vector<uint8_t> data_bytes;  // associated data
    size_t output_len = ARGON2_NEW_OUTPUT_LEN;
};

ProtocolError map_params_error(std::string reason) { return ProtocolError::password_hash(std::move(reason)); }

ProtocolError map_hash_error(int argon2_code) {
    return ProtocolError::password_hash(argon2_error_message(argon2_code));
}

// Reads m, t, p, keyid and data (the only names Argon2 defines); the output
// length is that of the hash value when the string carries one. Refuses what
// Argon2 itself refuses.
Result<Argon2Params, ProtocolError> read_argon2_params(const PhcString& phc) {
    Argon2Params a;
    for (const PhcParam& param : phc.params) {
        if (param.name == "m" || param.name == "t" || param.name == "p") {
            const auto v = parse_decimal(param.value);
            if (!v) return Err{map_params_error(fmt::format("invalid value of Argon2 parameter {}", param.name))};
            (param.name == "m" ? a.m : param.name == "t" ? a.t : a.p) = *v;
        } else if (param.name == "keyid") {
            const auto bytes = b64_decode(param.value);
            // keyid is checked for form and size, but its bytes are not handed to Argon2.
            if (!bytes || bytes->size() > MAX_KEY_ID_LEN) return Err{map_params_error("invalid Argon2 keyid")};
        } else if (param.name == "data") {
            auto bytes = b64_decode(param.value);
            if (!bytes || bytes->size() > MAX_DATA_LEN) return Err{map_params_error("invalid Argon2 data")};
            a.data_bytes = std::move(*bytes);
        } else {
            return Err{map_params_error(fmt::format("unknown Argon2 parameter {}", param.name))};
        }
    }
    // With a hash present the output length follows it: a 43-char hash gives 32 bytes. A prefix
    // without a hash keeps 32.
    if (phc.hash) a.output_len = phc.hash->size();

    // These checks reproduce Argon2's own lower and upper bounds, so a bad string fails here with
    // Argon2's message before any memory is taken.
    if (a.t < ARGON2_MIN_TIME) return Err{map_params_error(argon2_error_message(ARGON2_TIME_TOO_SMALL))};
    if (a.p < ARGON2_MIN_LANES) return Err{map_params_error(argon2_error_message(ARGON2_LANES_TOO_FEW))};
    if (a.p > ARGON2_MAX_LANES) return Err{map_params_error(argon2_error_message(ARGON2_LANES_TOO_MANY))};
    // Argon2 needs at least 8 KiB per lane: p=16 requires m of 128 or more.
    if (uint64_t{a.m} < uint64_t{8} * a.p) {
        return Err{map_params_error(argon2_error_message(ARGON2_MEMORY_TOO_LITTLE))};
    }
    if (a.output_len < ARGON2_MIN_OUTLEN) return Err{map_params_error(argon2_error_message(ARGON2_OUTPUT_TOO_SHORT))};
    return a;
}

// Every bound is inclusive: m=262144 passes, m=262145 fails. Called before argon2id, so an
// oversize request never allocates.
bool within_peer_limits(const Argon2Params& a) {
    return a.m <= PEER_PHC_MAX_M_KIB && a.t <= PEER_PHC_MAX_T && a.p <= PEER_PHC_MAX_P &&
           a.output_len <= PEER_PHC_MAX_OUTPUT_LEN;
}

// Argon2id version 19 on one thread. Argon2 wipes its own working memory.
Result<SecretVec, ProtocolError> argon2id(std::string_view password, std::span<const uint8_t> salt,
                                          const Argon2Params& a) {
    // Lengths are checked before the casts to uint32_t below, so oversize input fails instead of
    // being truncated.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return Err{map_hash_error(ARGON2_PWD_TOO_LONG)};
    if (salt.size() > ARGON2_MAX_SALT_LENGTH) return Err{map_hash_error(ARGON2_SALT_TOO_LONG)};
    // The output lives in SecretVec from the start; the raw hash never exists in ordinary memory
    // here.
    SecretVec out(a.output_len);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out.size());
    // Argon2 writes to these only under ARGON2_FLAG_CLEAR_*, which stay unset.
    ctx.pwd = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(password.data()));
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = nullptr;
    ctx.secretlen = 0;
    // Empty associated data is passed as a null pointer with length zero.
    ctx.ad = a.data_bytes.empty() ? nullptr : const_cast<uint8_t*>(a.data_bytes.data());
    ctx.adlen = static_cast<uint32_t>(a.data_bytes.size());
    ctx.t_cost = a.t;
    ctx.m_cost = a.m;
    ctx.lanes = a.p;
    // One thread whatever p is: the lanes are computed in turn, and the hash depends on the lane
    // count, not the thread count.
    ctx.threads = 1;
    // ARGON2_VERSION_13 is the version written as v=19.
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // Any Argon2 error code becomes PasswordHash carrying Argon2's own message; the partly written
    // output is dropped.
    if (rc != ARGON2_OK) return Err{map_hash_error(rc)};
    return out;
}

// `head` (a PHC string without its hash part), a dollar sign and the B64 hash,
// built in one buffer of its final size so no stray copy of the hash is left
// in freed memory.
std::string phc_with_hash(std::string_view head, std::span<const uint8_t> hash) {
    std::string out;
    // The exact final size plus libsodium's terminator, so b64_append never reallocates over the
    // hash.
    out.reserve(head.size() + 1 + b64_encoded_len(hash.size()) + 1);
    out += head;
    out += '$';
    b64_append(out, hash);
    return out;
}

// The canonical PHC string of a new Argon2id v19 hash: m, t, p, salt and hash.
std::string phc_to_string(const Argon2Params& a, std::span<const uint8_t> salt, std::span<const uint8_t> hash) {
    // The head ends with '$' so the salt is appended right behind it; the defaults give
    // "$argon2id$v=19$m=19456,t=2,p=1$" followed by 22 salt chars.
    std::string head = fmt::format("${}$v={}$m={},t={},p={}$", PHC_ALGORITHM, static_cast<unsigned>(ARGON2_VERSION_13),
                                   a.m, a.t, a.p);
    head.reserve(head.size() + b64_encoded_len(salt.size()) + 1);
    b64_append(head, salt);
    return phc_with_hash(head, hash);
}

// ---------------------------------------------------------------------------
// Authentication proof.

void auth_proof_mac_init(crypto_auth_hmacsha256_state& st, std::string_view secret,
                         std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge) {
    // Keys longer than the block are hashed first, as HMAC prescribes.
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    // The label goes straight before the challenge, with no length prefix or terminator between
    // them.
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(AUTH_PROOF_LABEL.data()),
                                  AUTH_PROOF_LABEL.size());
    crypto_auth_hmacsha256_update(&st, challenge.data(), challenge.size());
}

void auth_proof_mac_finish(crypto_auth_hmacsha256_state& st, SecretBytes<AUTH_PROOF_LEN>& out) {
    crypto_auth_hmacsha256_final(&st, out.data());
    // The state holds key-derived data and is wiped as soon as the MAC is out.
    sodium_memzero(&st, sizeof st);
}

// auth_proof and verify_auth_proof both go through this, so a proof and its check compute the same
// MAC.
SecretBytes<AUTH_PROOF_LEN> compute_auth_proof(std::string_view secret,
                                               std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge) {
    crypto_auth_hmacsha256_state st;
    auth_proof_mac_init(st, secret, challenge);
    SecretBytes<AUTH_PROOF_LEN> out;
    auth_proof_mac_finish(st, out);
    return out;
}

}  // namespace

// The salt is drawn before any hashing, so a random-source failure costs no Argon2 work; the same
// default Argon2Params drive the hash and are written into the string.
Result<std::string, ProtocolError> hash_new_password(std::string_view password) {
    std::array<uint8_t, ARGON2_NEW_SALT_LEN> salt{};
    if (!os_random(salt)) return Err{phc_error("rng failure")};
    const Argon2Params params;
    const SecretVec hash = NORVA_TRY(argon2id(password, salt, params));
    return phc_to_string(params, salt, hash.span());
}

Result<std::string, ProtocolError> phc_prefix_from_hash(std::string_view phc) {
    const PhcString parsed = NORVA_TRY(parse_phc(phc));
    // The hash must be present even though it is dropped, so only a complete stored string yields
    // a prefix.
    if (!parsed.salt || !parsed.hash) return Err{phc_error("PHC string missing salt or hash")};
    return phc_prefix_to_string(parsed);
}

// Every check on the prefix runs before argon2id, so a refused prefix spends no Argon2 memory or
// time.
Result<std::string, ProtocolError> hash_with_phc_prefix(std::string_view password, std::string_view prefix) {
    // A prefix may carry a hash field: its length then sets the output length, and the hash itself
    // is dropped when the prefix is written back.
    const PhcString phc = NORVA_TRY(parse_phc(prefix));
    if (!phc.salt) return Err{phc_error("PHC prefix missing salt")};
    if (phc.algorithm != PHC_ALGORITHM) {
        // argon2i and argon2d get their own message; any other identifier is reported as
        // unsupported.
        if (phc.algorithm == "argon2i" || phc.algorithm == "argon2d") {
            return Err{phc_error("PHC prefix algorithm must be argon2id")};
        }
        return Err{phc_error("unsupported algorithm")};
    }
    if (!phc.version) return Err{phc_error("PHC prefix missing version")};
    // v=16 (ARGON2_VERSION_10) gets its own message; any other number but 19 a generic one.
    if (*phc.version == ARGON2_VERSION_10) return Err{phc_error("PHC prefix version must be v=19")};
    if (*phc.version != ARGON2_VERSION_13) return Err{phc_error("invalid version")};
    const Argon2Params params = NORVA_TRY(read_argon2_params(phc));
    if (!within_peer_limits(params)) return Err{phc_error("PHC prefix Argon2 parameters exceed safe limits")};
    const SecretVec hash = NORVA_TRY(argon2id(password, *phc.salt, params));
    // The prefix is written back as it stood (parameters in their order, none
    // added), so that a stored hash and the prefix taken from it agree.
    return phc_with_hash(phc_prefix_to_string(phc), hash.span());
}

AuthProof auth_proof(std::string_view secret, std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge) {
    const SecretBytes<AUTH_PROOF_LEN> mac = compute_auth_proof(secret, challenge);
    AuthProof out;
    // The MAC leaves wiped storage as an ordinary AuthProof array the caller owns.
    std::copy(mac.span().begin(), mac.span().end(), out.begin());
    return out;
}

bool verify_auth_proof(std::string_view secret, std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge,
                       std::span<const uint8_t, AUTH_PROOF_LEN> proof) {
    const SecretBytes<AUTH_PROOF_LEN> expected = compute_auth_proof(secret, challenge);
    // ct_equal keeps the comparison time independent of where the two MACs differ.
    return ct_equal(expected.span(), proof);
}

std::string temp_password_from_bytes(std::span<const uint8_t, TEMP_PASSWORD_LEN> bytes) {
    std::string out;
    out.reserve(TEMP_PASSWORD_LEN);
    // Each byte picks one character by remainder: byte 0 and byte 57 both give 'A', byte 56 gives
    // '9'.
    for (const uint8_t b : bytes) out += TEMP_PASSWORD_ALPHABET[b % TEMP_PASSWORD_ALPHABET.size()];
    return out;
}

Result<std::string, ProtocolError> generate_temp_password() {
    SecretBytes<TEMP_PASSWORD_LEN> bytes;
    // The random bytes stay in SecretBytes; a source failure here is Crypto, unlike the
    // PasswordHash error hash_new_password returns.
    if (!os_random(bytes.span())) return Err{ProtocolError::crypto()};
    return temp_password_from_bytes(bytes.span());
}

}  // namespace norva
