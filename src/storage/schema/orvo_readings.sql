CREATE TABLE IF NOT EXISTS `orvo_readings` (
  `device_id` int NOT NULL COMMENT '设备ID',
  `date` char(8) NOT NULL COMMENT '日期(YYYYMMDD)',
  `updated` bigint NOT NULL COMMENT '当日最后一条带读数心跳的时间(毫秒)',
  `rtc_time` bigint DEFAULT NULL COMMENT '设备时钟(rtcTime)',
  `rtc_at` bigint DEFAULT NULL COMMENT '报告该时钟的心跳时间(毫秒)',
  `reboot_first` bigint DEFAULT NULL COMMENT '当日第一条重启次数',
  `reboot_count` bigint DEFAULT NULL COMMENT '当日最后的重启次数(rebootCount)',
  `latitude` double DEFAULT NULL COMMENT '纬度',
  `longitude` double DEFAULT NULL COMMENT '经度',
  `sc_state` bigint DEFAULT NULL COMMENT '太阳能充电状态(scState)',
  `sc_time` bigint DEFAULT NULL COMMENT '24小时内充电小时数(scTime)',
  `install_tx` bigint DEFAULT NULL COMMENT '安装时间(毫秒)',
  PRIMARY KEY (`device_id`, `date`),
  KEY `updated` (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='orvo设备每日其他读数(最后值)'
