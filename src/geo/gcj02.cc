#include "geo/gcj02.h"

#include <cmath>
#include <numbers>

namespace orvo::geo {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kA = 6378245.0;                // Krasovsky 1940 semi-major axis, metres
constexpr double kEe = 0.00669342162296594323;  // its first eccentricity squared

// The offsets in metres-like units of the formula, from the position relative to (105 E, 35 N).
double offsetLat(double x, double y) {
  double r = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::abs(x));
  r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  r += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  r += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
  return r;
}

double offsetLon(double x, double y) {
  double r = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::abs(x));
  r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  r += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  r += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
  return r;
}

}  // namespace

bool InChina(LatLon p) {
  return p.lon >= 72.004 && p.lon <= 137.8347 && p.lat >= 0.8293 && p.lat <= 55.8271;
}

LatLon ToGcj02(LatLon p) {
  if (!InChina(p)) return p;
  const double x = p.lon - 105.0, y = p.lat - 35.0;
  const double rad = p.lat / 180.0 * kPi;
  const double magic = 1 - kEe * std::sin(rad) * std::sin(rad);
  const double root = std::sqrt(magic);
  const double dLat = offsetLat(x, y) * 180.0 / ((kA * (1 - kEe)) / (magic * root) * kPi);
  const double dLon = offsetLon(x, y) * 180.0 / (kA / root * std::cos(rad) * kPi);
  return {p.lat + dLat, p.lon + dLon};
}

}  // namespace orvo::geo
