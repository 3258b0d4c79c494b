CREATE TABLE IF NOT EXISTS `orvo_audit` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `at` bigint NOT NULL COMMENT '时间(毫秒级时间戳)',
  `who` varchar(128) NOT NULL COMMENT '用户或受信任地址',
  `what` varchar(32) NOT NULL COMMENT 'ignore、unignore、alias、visit、acknowledge、command、export、binding',
  `network` varchar(64) NOT NULL DEFAULT '' COMMENT '网络标识',
  `device` varchar(64) NOT NULL DEFAULT '' COMMENT '设备',
  `detail` varchar(1024) NOT NULL DEFAULT '' COMMENT '内容',
  `outcome` varchar(32) NOT NULL COMMENT '结果',
  PRIMARY KEY (`id`),
  KEY `idx_at` (`at`),
  KEY `idx_who_at` (`who`, `at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='操作审计日志(只追加)'
