// The method result handed to a channel's handler: encodes the answer and
// sends it back through the engine (stand-in).
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

namespace internal {

// Holds the engine's reply function of one incoming message. A call must be
// answered exactly once; a second answer is reported and still passed on, so
// that the engine side sees it too.
class ReplyManager {
 public:
  explicit ReplyManager(BinaryReply reply_handler) : reply_handler_(std::move(reply_handler)) {}
  ~ReplyManager() {
    if (!sent_ && reply_handler_)
      std::cerr << "Warning: a method call was never answered." << std::endl;
  }
  ReplyManager(const ReplyManager&) = delete;
  ReplyManager& operator=(const ReplyManager&) = delete;

  void SendResponseData(const std::vector<uint8_t>* data) {
    if (sent_)
      std::cerr << "Error: a method call may be answered only once." << std::endl;
    sent_ = true;
    if (!reply_handler_) return;
    if (data)
      reply_handler_(data->data(), data->size());
    else
      reply_handler_(nullptr, 0);
  }

 private:
  BinaryReply reply_handler_;
  bool sent_ = false;
};

}  // namespace internal

template <typename T>
class EngineMethodResult : public MethodResult<T> {
 public:
  EngineMethodResult(BinaryReply reply_handler, const MethodCodec<T>* codec)
      : reply_manager_(std::make_unique<internal::ReplyManager>(std::move(reply_handler))),
        codec_(codec) {}
  ~EngineMethodResult() override = default;

 protected:
  void SuccessInternal(const T* result) override {
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeSuccessEnvelope(result);
    reply_manager_->SendResponseData(data.get());
  }
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const T* error_details) override {
    std::unique_ptr<std::vector<uint8_t>> data =
        codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
    reply_manager_->SendResponseData(data.get());
  }
  // An empty reply tells the caller that the method is not implemented.
  void NotImplementedInternal() override { reply_manager_->SendResponseData(nullptr); }

 private:
  std::unique_ptr<internal::ReplyManager> reply_manager_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
