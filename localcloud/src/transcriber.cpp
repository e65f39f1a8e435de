#include "transcriber.hpp"

namespace localcloud {

struct Transcriber::Decoder {};

Transcriber::Transcriber(std::string model_dir) : model_dir_(std::move(model_dir)) {}
Transcriber::~Transcriber() = default;

Result<std::vector<Word>> Transcriber::transcribe(const std::string&) { return fail("not available yet"); }

}  // namespace localcloud
