CREATE TABLE IF NOT EXISTS `orvo_alert_seen` (
  `subject` varchar(191) NOT NULL COMMENT '网络/问题/设备',
  `first_seen` bigint NOT NULL COMMENT '首次发现时间(毫秒)',
  PRIMARY KEY (`subject`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='尚未到告警延时的问题'
