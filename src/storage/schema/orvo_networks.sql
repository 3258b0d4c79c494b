CREATE TABLE IF NOT EXISTS `orvo_networks` (
  `name` varchar(64) NOT NULL COMMENT '网络ID',
  `title` varchar(128) NOT NULL COMMENT '网络名称',
  `alias` varchar(64) NOT NULL DEFAULT '' COMMENT '别名',
  `seq` int NOT NULL DEFAULT 0 COMMENT '排序',
  `hidden` tinyint NOT NULL DEFAULT 0 COMMENT '是否隐藏',
  `updated` bigint NOT NULL COMMENT '更新时间戳（毫秒）',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='网络名称'
