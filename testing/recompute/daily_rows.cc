#include "testing/recompute/daily_rows.h"

namespace orvo::testing {

std::vector<storage::Record> DailyRows(storage::Pool& db) {
  return storage::FetchRows(storage::Query(
      db,
      "SELECT d.network,d.skavid,d.type,d.usersn,d.parent,h.date,h.updated,h.props FROM "
      "orvo_heartbeats h JOIN orvo_devices d ON h.device_id=d.id ORDER BY d.type,d.skavid,"
      "h.date"));
}

}  // namespace orvo::testing
