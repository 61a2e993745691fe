#include "engine/http/tls_stream.h"

#include <schannel.h>

#include <cstring>
#include <vector>

#include "engine/common/text.h"
#include "engine/http/socket_io.h"

namespace morvane::http {

TlsStream::~TlsStream() {
  if (haveContext_) DeleteSecurityContext(&context_);
  if (haveCred_) FreeCredentialsHandle(&cred_);
}

bool TlsStream::Handshake(const std::string& host, std::string* error) {
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.dwFlags = SCH_CRED_AUTO_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry{};
  SECURITY_STATUS st = AcquireCredentialsHandleW(
      nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &sc,
      nullptr, nullptr, &cred_, &expiry);
  if (st != SEC_E_OK) {
    *error = "tls credentials failed: " + std::to_string(static_cast<unsigned long>(st));
    return false;
  }
  haveCred_ = true;
  std::wstring target = Utf8ToWide(host);
  const DWORD flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                      ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                      ISC_REQ_EXTENDED_ERROR;
  std::string incoming;
  bool first = true;
  for (;;) {
    SecBuffer inBufs[2] = {};
    inBufs[0].BufferType = SECBUFFER_TOKEN;
    inBufs[0].pvBuffer = incoming.empty() ? nullptr : &incoming[0];
    inBufs[0].cbBuffer = static_cast<unsigned long>(incoming.size());
    inBufs[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBuf{};
    outBuf.BufferType = SECBUFFER_TOKEN;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    DWORD outFlags = 0;
    st = InitializeSecurityContextW(&cred_, first ? nullptr : &context_,
                                    const_cast<wchar_t*>(target.c_str()), flags, 0, 0,
                                    first ? nullptr : &inDesc, 0, &context_, &outDesc,
                                    &outFlags, &expiry);
    if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED ||
                  st == SEC_E_INCOMPLETE_MESSAGE)) {
      haveContext_ = true;
    }
    first = false;
    if (outBuf.cbBuffer != 0 && outBuf.pvBuffer != nullptr) {
      bool sent = SendAll(s_, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
      FreeContextBuffer(outBuf.pvBuffer);
      if (!sent) {
        *error = "tls handshake send failed";
        return false;
      }
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      if (!RecvSome(s_, &incoming)) {
        *error = "tls handshake receive failed";
        return false;
      }
      continue;
    }
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
      // Keep what the call did not consume.
      std::string extra;
      if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 &&
          inBufs[1].cbBuffer <= incoming.size()) {
        extra = incoming.substr(incoming.size() - inBufs[1].cbBuffer);
      }
      incoming.swap(extra);
      if (st == SEC_E_OK) break;
      if (incoming.empty() && !RecvSome(s_, &incoming)) {
        *error = "tls handshake receive failed";
        return false;
      }
      continue;
    }
    *error = "tls handshake failed: " + std::to_string(static_cast<unsigned long>(st));
    return false;
  }
  pending_ = incoming;
  st = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (st != SEC_E_OK) {
    *error = "tls stream sizes failed";
    return false;
  }
  return true;
}

bool TlsStream::Send(const std::string& plain) {
  size_t off = 0;
  while (off < plain.size()) {
    size_t chunk = plain.size() - off;
    if (chunk > sizes_.cbMaximumMessage) chunk = sizes_.cbMaximumMessage;
    std::vector<char> msg(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(msg.data() + sizes_.cbHeader, plain.data() + off, chunk);
    SecBuffer bufs[4] = {};
    bufs[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, msg.data()};
    bufs[1] = {static_cast<unsigned long>(chunk), SECBUFFER_DATA, msg.data() + sizes_.cbHeader};
    bufs[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
               msg.data() + sizes_.cbHeader + chunk};
    bufs[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return false;
    if (!SendAll(s_, msg.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer)) {
      return false;
    }
    off += chunk;
  }
  return true;
}

bool TlsStream::RecvSomePlain(std::string* into) {
  for (;;) {
    if (!pending_.empty()) {
      SecBuffer bufs[4] = {};
      bufs[0].BufferType = SECBUFFER_DATA;
      bufs[0].pvBuffer = &pending_[0];
      bufs[0].cbBuffer = static_cast<unsigned long>(pending_.size());
      bufs[1].BufferType = SECBUFFER_EMPTY;
      bufs[2].BufferType = SECBUFFER_EMPTY;
      bufs[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
      if (st == SEC_E_OK) {
        std::string extra;
        bool gotData = false;
        for (SecBuffer& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            into->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            gotData = true;
          } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
            extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          }
        }
        pending_.swap(extra);
        if (gotData) return true;
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) return false;
      if (st != SEC_E_INCOMPLETE_MESSAGE) return false;
    }
    if (!RecvSome(s_, &pending_)) return false;
  }
}

}  // namespace morvane::http
