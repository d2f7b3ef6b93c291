// The image is written to in place, so it is data.
    .data
    .balign 4096
    .globl md_root_image
md_root_image:
    .incbin MD_ROOT_IMAGE
1:
    .balign 4
    .globl md_root_size
md_root_size:
    .word 1b - md_root_image
