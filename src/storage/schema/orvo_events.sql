CREATE TABLE IF NOT EXISTS `orvo_events` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `source` varchar(255) NOT NULL COMMENT '来源',
  `level` tinyint NOT NULL COMMENT '重要性级别：0=正常；1=WARNING；2=ERROR',
  `type` varchar(16) NOT NULL COMMENT '事件类型：server、device、extern、other',
  `title` varchar(255) NOT NULL COMMENT '标题',
  `detail` varchar(1024) NOT NULL DEFAULT '' COMMENT '详情',
  `received` bigint NOT NULL COMMENT '更新时间(毫秒级时间戳)',
  PRIMARY KEY (`id`),
  KEY `received` (`received`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='事件记录'
