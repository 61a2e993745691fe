// A named channel of events from this side to the listening side (stand-in).
// The listener's "listen" and "cancel" calls arrive as method calls; events
// leave as success or error envelopes, the end of the stream as an empty message.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

class EncodableValue;

template <typename T = EncodableValue>
class EventChannel {
 public:
  EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Installs the stream handler; an empty one removes the channel's handler.
  void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    std::shared_ptr<StreamHandler<T>> shared_handler(handler.release());
    const MethodCodec<T>* codec = codec_;
    const std::string channel_name = name_;
    BinaryMessenger* messenger = messenger_;
    auto listening = std::make_shared<bool>(false);
    BinaryMessageHandler binary_handler = [shared_handler, codec, channel_name, messenger,
                                           listening](const uint8_t* message,
                                                      size_t message_size, BinaryReply reply) {
      std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
      if (!call) {
        std::cerr << "Unable to decode a stream call on channel " << channel_name << std::endl;
        reply(nullptr, 0);
        return;
      }
      std::unique_ptr<std::vector<uint8_t>> answer;
      if (call->method_name() == "listen") {
        if (*listening) {
          std::unique_ptr<StreamHandlerError<T>> error = shared_handler->OnCancel(nullptr);
          if (error)
            std::cerr << "Failed to cancel the previous stream: " << error->error_code << std::endl;
        }
        *listening = true;
        auto sink = std::make_unique<EventSinkImplementation>(messenger, channel_name, codec);
        std::unique_ptr<StreamHandlerError<T>> error =
            shared_handler->OnListen(call->arguments(), std::move(sink));
        answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                    error->error_details)
                       : codec->EncodeSuccessEnvelope();
      } else if (call->method_name() == "cancel") {
        if (*listening) {
          std::unique_ptr<StreamHandlerError<T>> error =
              shared_handler->OnCancel(call->arguments());
          answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                      error->error_details)
                         : codec->EncodeSuccessEnvelope();
          *listening = false;
        } else {
          answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
        }
      } else {
        reply(nullptr, 0);
        return;
      }
      reply(answer->data(), answer->size());
    };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  class EventSinkImplementation : public EventSink<T> {
   public:
    EventSinkImplementation(BinaryMessenger* messenger, const std::string& name,
                            const MethodCodec<T>* codec)
        : messenger_(messenger), name_(name), codec_(codec) {}

   private:
    void SuccessInternal(const T* event) override {
      std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeSuccessEnvelope(event);
      messenger_->Send(name_, data->data(), data->size());
    }
    void ErrorInternal(const std::string& error_code, const std::string& error_message,
                       const T* error_details) override {
      std::unique_ptr<std::vector<uint8_t>> data =
          codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
      messenger_->Send(name_, data->data(), data->size());
    }
    void EndOfStreamInternal() override { messenger_->Send(name_, nullptr, 0); }

    BinaryMessenger* messenger_;
    const std::string name_;
    const MethodCodec<T>* codec_;
  };

  BinaryMessenger* messenger_;
  const std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
