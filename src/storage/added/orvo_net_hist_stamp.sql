CREATE TABLE IF NOT EXISTS `orvo_net_hist_stamp` (
  `net` varchar(64) NOT NULL COMMENT '网络标识',
  `stamp` bigint NOT NULL COMMENT '网络历史数据的写入次数(随数据在同一事务中加一)',
  PRIMARY KEY (`net`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网络历史数据的版本'
