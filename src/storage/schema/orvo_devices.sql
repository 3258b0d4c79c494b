CREATE TABLE IF NOT EXISTS `orvo_devices` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `network` varchar(64) NOT NULL COMMENT '网络标识',
  `skavid` varchar(64) NOT NULL COMMENT '设备标识',
  `usersn` varchar(64) NOT NULL DEFAULT '设备编号',
  `gen` tinyint NOT NULL COMMENT '1=一代设备；2=二代设备',
  `type` varchar(16) NOT NULL COMMENT '设备类型：camera、station、pistation',
  `category` varchar(64) NOT NULL COMMENT '设备类别: station:基站;camera:相机',
  `parent` bigint NOT NULL DEFAULT 0 COMMENT '上级设备SkavID',
  `updated` bigint NOT NULL COMMENT '更新时间(毫秒级时间戳)',
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_dev` (`network`, `skavid`),
  KEY `idx_usersn` (`usersn`),
  KEY `idx_skavid` (`skavid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='设备清单'
