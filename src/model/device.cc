#include "model/device.h"

namespace orvo::model {

bool isStation(std::string_view type) { return type == "station" || type == "pistation"; }

std::string categoryOf(std::string_view type) { return isStation(type) ? "station" : "camera"; }

}  // namespace orvo::model
