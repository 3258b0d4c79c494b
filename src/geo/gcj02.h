#pragma once
// The offset coordinates that Chinese map services draw in (GCJ-02): a WGS-84 position, as the
// devices report it, moved by the published offset formula on the Krasovsky ellipsoid. Positions
// outside the rough box of mainland China are not offset. Pure functions, thread-safe.

namespace orvo::geo {

struct LatLon {
  double lat = 0, lon = 0;  // degrees
};

// Whether the offset applies: inside the box the map services use for China (latitude
// 0.8293..55.8271, longitude 72.004..137.8347).
bool InChina(LatLon p);

// `wgs84` in GCJ-02; unchanged outside China.
LatLon ToGcj02(LatLon wgs84);

}  // namespace orvo::geo
