CREATE TABLE IF NOT EXISTS `orvo_alerts` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `subject` varchar(191) NOT NULL COMMENT '网络/问题/设备',
  `open_subject` varchar(191) DEFAULT NULL COMMENT '未恢复时同subject，恢复后为NULL',
  `network` varchar(64) NOT NULL COMMENT '网络',
  `kind` varchar(32) NOT NULL COMMENT '问题类型',
  `skavid` bigint NOT NULL COMMENT '设备',
  `device` varchar(128) NOT NULL DEFAULT '' COMMENT '设备名称',
  `cameras` text DEFAULT NULL COMMENT '随基站失联的相机(JSON数组)',
  `opened` bigint NOT NULL COMMENT '开始时间(毫秒)',
  `resolved` bigint NOT NULL DEFAULT 0 COMMENT '恢复时间(毫秒)，0=未恢复',
  `acked` bigint NOT NULL DEFAULT 0 COMMENT '确认时间(毫秒)，0=未确认',
  `acked_by` varchar(128) NOT NULL DEFAULT '' COMMENT '确认人',
  `comment` varchar(1024) NOT NULL DEFAULT '' COMMENT '确认备注',
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_open_subject` (`open_subject`),
  KEY `idx_network_opened` (`network`,`opened`),
  KEY `idx_resolved` (`resolved`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='告警'
