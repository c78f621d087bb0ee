// Icons of the page, from the Font Awesome 5 free sets, drawn as inline SVG.
import { faServer } from '@fortawesome/free-solid-svg-icons/faServer';
import { faCog } from '@fortawesome/free-solid-svg-icons/faCog';
import { faShareSquare as faShareSquareSolid } from '@fortawesome/free-solid-svg-icons/faShareSquare';
import { faShareSquare as faShareSquareRegular } from '@fortawesome/free-regular-svg-icons/faShareSquare';
import { faHammer } from '@fortawesome/free-solid-svg-icons/faHammer';
import { faLaptop } from '@fortawesome/free-solid-svg-icons/faLaptop';
import { faCheck } from '@fortawesome/free-solid-svg-icons/faCheck';
import { faMinusCircle } from '@fortawesome/free-solid-svg-icons/faMinusCircle';
import { faCircle } from '@fortawesome/free-solid-svg-icons/faCircle';
import { faWaveSquare } from '@fortawesome/free-solid-svg-icons/faWaveSquare';
import { faNetworkWired } from '@fortawesome/free-solid-svg-icons/faNetworkWired';
import { faCaretDown } from '@fortawesome/free-solid-svg-icons/faCaretDown';
import { faDesktop } from '@fortawesome/free-solid-svg-icons/faDesktop';
import { faSearch } from '@fortawesome/free-solid-svg-icons/faSearch';
import { faCopy } from '@fortawesome/free-regular-svg-icons/faCopy';
import { faLinux } from '@fortawesome/free-brands-svg-icons/faLinux';
import { faUbuntu } from '@fortawesome/free-brands-svg-icons/faUbuntu';
import { faFedora } from '@fortawesome/free-brands-svg-icons/faFedora';
import { faRedhat } from '@fortawesome/free-brands-svg-icons/faRedhat';
import { faApple } from '@fortawesome/free-brands-svg-icons/faApple';
import { faWindows } from '@fortawesome/free-brands-svg-icons/faWindows';
import { faSpinner } from '@fortawesome/free-solid-svg-icons/faSpinner';
import { faProjectDiagram } from '@fortawesome/free-solid-svg-icons/faProjectDiagram';

export const icons = {
  server: faServer,
  cog: faCog,
  'share-square': faShareSquareSolid,
  'share-square-o': faShareSquareRegular,
  hammer: faHammer,
  laptop: faLaptop,
  check: faCheck,
  minus: faMinusCircle,
  dot: faCircle,
  wave: faWaveSquare,
  network: faNetworkWired,
  caret: faCaretDown,
  desktop: faDesktop,
  search: faSearch,
  copy: faCopy,
  linux: faLinux,
  ubuntu: faUbuntu,
  fedora: faFedora,
  redhat: faRedhat,
  apple: faApple,
  windows: faWindows,
  spinner: faSpinner,
  logo: faProjectDiagram,
};

// <icon name="server"/>: an inline SVG of the named icon, sized like text.
export const Icon = {
  name: 'icon',
  functional: true,
  props: { name: { type: String, required: true } },
  render(h, { props, data }) {
    const def = icons[props.name];
    const [width, height, , , path] = def.icon;
    return h(
      'svg',
      {
        ...data,
        class: ['icon', `icon-${props.name}`, data.class],
        attrs: { ...data.attrs, viewBox: `0 0 ${width} ${height}`, 'aria-hidden': 'true', 'data-icon': props.name },
      },
      [h('path', { attrs: { fill: 'currentColor', d: path } })],
    );
  },
};
