echo this must not run
if true; then
    echo nor this
fi
while true; do
    echo or this
fi
