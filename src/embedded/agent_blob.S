/* The gzipped agent program, between morlisk_agent_gz and morlisk_agent_gz_end. */
  .section .rodata
  .balign 16
  .global morlisk_agent_gz
morlisk_agent_gz:
  .incbin MORLISK_AGENT_GZ
  .global morlisk_agent_gz_end
morlisk_agent_gz_end:
  .section .note.GNU-stack,"",@progbits
