CREATE TABLE IF NOT EXISTS `orvo_heartbeats` (
  `gateway` varchar(64) NOT NULL DEFAULT '' COMMENT '调度服务名称',
  `device_id` int NOT NULL COMMENT '设备ID',
  `props` json DEFAULT NULL COMMENT '心跳数据',
  `date` char(8) NOT NULL COMMENT '日期(YYYYMMDD)',
  `updated` bigint NOT NULL COMMENT '更新时间时间戳',
  PRIMARY KEY (`device_id`, `date`),
  KEY `updated` (`updated`),
  KEY `idx_gateway_updated` (`gateway`, `updated`),
  KEY `idx_device_updated` (`device_id`, `updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='orvo设备每日心跳'
