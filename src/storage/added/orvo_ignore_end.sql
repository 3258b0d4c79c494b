CREATE TABLE IF NOT EXISTS `orvo_ignore_end` (
  `skavid` varchar(64) NOT NULL COMMENT '设备标识',
  `until` bigint NOT NULL COMMENT '忽略结束时间(毫秒级时间戳)',
  `updated` bigint NOT NULL COMMENT '更新时间(毫秒级时间戳)',
  PRIMARY KEY (`skavid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='隐藏设备的结束时间'
