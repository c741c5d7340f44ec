/*
 * Ed25519 signing and verification through OpenSSL's EVP interface. Keys, digest contexts and
 * memory BIOs are held in unique_ptrs with deleters, so every early return frees them. Public keys
 * travel as Base64 of their 32 raw bytes, private keys as PEM text, signatures as 64 raw bytes.
 */
#include "update/signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/base64.hpp"

namespace sorvel::platform {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<Key> read_private_key(std::string_view pem) {
  // The BIO reads the PEM straight from the caller's buffer, which only has to outlive this call.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("mémoire insuffisante");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("clé privée illisible (PEM attendu)");
  // Other PEM private key types are rejected here, so signing uses Ed25519 keys only.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return fail("la clé privée n'est pas une clé Ed25519");
  return key;
}

}  // namespace

Result<Ed25519PublicKey> parse_public_key(std::string_view base64) {
  auto raw = base64_decode(base64);
  // Exactly 32 decoded bytes are needed; a valid Base64 string of 31 or 33 bytes fails like an
  // undecodable one.
  if (!raw || raw->size() != 32) return fail("clé publique invalide (32 octets en Base64 attendus)");
  Ed25519PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  // Every failure, including a key or context that cannot be built, reads as a bad signature, so
  // callers see only true or false.
  if (signature.size() != 64) return false;
  Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest: the whole message goes to the one-shot EVP_DigestVerify,
  // with no update calls.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

Result<std::string> sign_ed25519(std::string_view private_key_pem, std::string_view message) {
  auto key = read_private_key(private_key_pem);
  if (!key) return fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  // Sized for Ed25519's 64-byte signature; `size` passes the buffer's room in and the written
  // length out.
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytes_of(message), message.size()) != 1) {
    return fail("signature impossible");
  }
  return signature;
}

Result<std::string> public_key_of(std::string_view private_key_pem) {
  auto key = read_private_key(private_key_pem);
  if (!key) return fail(key.error());
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) {
    return fail("clé publique introuvable");
  }
  return base64_encode(raw);
}

Result<std::string> generate_ed25519_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bio bio(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PEM, with no cipher or password, which `read_private_key`
  // reads back.
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("génération de clé impossible");
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer; the string copies it before the BIO is
  // freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace sorvel::platform
